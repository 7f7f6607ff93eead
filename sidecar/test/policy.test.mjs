// PII policies on requests and responses, the detector's findings, and TOON output.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { encode as encodeToon } from '@toon-format/toon';
import { BLOB_DATA, CONTACT_TEXT, IMAGE_DATA, JSON_RESULT } from './fixtures/upstream_tools.mjs';
import { RuntimeProcess, connectHttpClient, runtimeConfig, stdioFixtureServer, textOf } from './harness.mjs';

const PII_ARGUMENTS = { note: 'write to ada@example.com', nested: { phone: '090-1234-5678' }, count: 3 };
const MODES = ['off', 'detect-only', 'mask', 'block'];
const NESTED_SECRET = 'nested-upstream-secret-41c7';

// One runtime with one server per policy mode and direction, all on the same fixture.
function policyCatalogue() {
  const servers = [];
  for (const mode of MODES) {
    servers.push(stdioFixtureServer(`req-${mode}`, { tools: ['echo_arguments'], policy: { request: mode } }));
    servers.push(stdioFixtureServer(`res-${mode}`, { tools: ['contact'], policy: { response: mode } }));
  }
  servers.push(stdioFixtureServer('detector', { tools: ['echo'], policy: { response: 'mask' } }));
  servers.push(stdioFixtureServer('toon', { tools: ['json', 'echo'], policy: { toon: true, response: 'mask' } }));
  servers.push(stdioFixtureServer('plain', { tools: ['json'] }));
  for (const mode of ['off', 'mask', 'block']) {
    servers.push(
      stdioFixtureServer(`nested-${mode}`, {
        tools: ['structured'],
        policy: { response: mode },
        env: { UPSTREAM_TOKEN: NESTED_SECRET },
        sensitiveValues: [NESTED_SECRET],
      }),
    );
  }
  return runtimeConfig({ servers });
}

describe('policies', () => {
  let runtime;
  let client;
  before(async () => {
    runtime = new RuntimeProcess({ mode: 'http' });
    const url = await runtime.ready();
    assert.equal(await runtime.configure(1, policyCatalogue()), 'applied');
    client = await connectHttpClient(url);
  });
  after(() => runtime.stop());

  const requestCases = [
    { mode: 'off', forwarded: PII_ARGUMENTS, detections: undefined },
    { mode: 'detect-only', forwarded: PII_ARGUMENTS, detections: [{ type: 'EMAIL', count: 1 }, { type: 'PHONE', count: 1 }] },
    {
      mode: 'mask',
      forwarded: { note: 'write to [EMAIL]', nested: { phone: '[PHONE]' }, count: 3 },
      detections: [{ type: 'EMAIL', count: 1 }, { type: 'PHONE', count: 1 }],
    },
    { mode: 'block', forwarded: null, detections: [{ type: 'EMAIL', count: 1 }, { type: 'PHONE', count: 1 }] },
  ];
  for (const { mode, forwarded, detections } of requestCases) {
    it(`request policy ${mode}`, async () => {
      const name = `req-${mode}__echo_arguments`;
      if (forwarded === null) {
        const refused = await client.callTool({ name, arguments: PII_ARGUMENTS });
        assert.equal(refused.isError, true);
        assert.equal(textOf(refused), 'Blocked by the PII policy: the tool arguments contain personal data (EMAIL, PHONE)');
      } else {
        assert.deepEqual(JSON.parse(textOf(await client.callTool({ name, arguments: PII_ARGUMENTS }))), forwarded);
      }
      const [event] = await runtime.waitForAudits(1, name);
      assert.equal(event.piiPolicy, mode);
      assert.equal(event.responsePiiPolicy, 'off');
      assert.deepEqual(event.piiDetections, detections);
      assert.deepEqual([event.isSuccess, event.httpStatus], forwarded === null ? [false, 403] : [true, 200]);
      assert.ok(!JSON.stringify(event).includes('ada@example.com'), 'the audit carries no personal data');
    });
  }

  const foundInContact = [
    { type: 'CREDIT_CARD', count: 1 },
    { type: 'EMAIL', count: 2 },
    { type: 'PHONE', count: 1 },
  ];
  const responseCases = [
    { mode: 'off', text: CONTACT_TEXT, structured: { mail: 'ada@example.com' }, detections: undefined },
    { mode: 'detect-only', text: CONTACT_TEXT, structured: { mail: 'ada@example.com' }, detections: foundInContact },
    { mode: 'mask', text: 'Mail [EMAIL] or call [PHONE]; card [CREDIT_CARD].', structured: { mail: '[EMAIL]' }, detections: foundInContact },
    { mode: 'block', text: null, detections: foundInContact },
  ];
  for (const { mode, text, structured, detections } of responseCases) {
    it(`response policy ${mode}`, async () => {
      const name = `res-${mode}__contact`;
      if (text === null) {
        const refused = await client.callTool({ name, arguments: {} });
        assert.deepEqual(refused, {
          content: [{ type: 'text', text: 'Blocked by the PII policy: the tool result contains personal data (CREDIT_CARD, EMAIL, PHONE)' }],
          isError: true,
        });
      } else {
        const result = await client.callTool({ name, arguments: {} });
        assert.equal(textOf(result), text);
        assert.deepEqual(result.structuredContent, structured);
      }
      const [event] = await runtime.waitForAudits(1, name);
      assert.equal(event.responsePiiPolicy, mode);
      assert.deepEqual(event.responsePiiDetections, detections);
      assert.equal(event.httpStatus, text === null ? 403 : 200);
    });
  }

  // Structured content is scanned at every depth, `data` keys included; only the binary members
  // of content items (image data, resource blobs) are left alone.
  const nestedCases = [
    { mode: 'off', structured: { data: { email: 'ada@example.com', token: '[REDACTED]' } }, detections: undefined },
    { mode: 'mask', structured: { data: { email: '[EMAIL]', token: '[REDACTED]' } }, detections: [{ type: 'EMAIL', count: 1 }] },
    { mode: 'block', structured: null, detections: [{ type: 'EMAIL', count: 1 }] },
  ];
  for (const { mode, structured, detections } of nestedCases) {
    it(`response policy ${mode} on nested structured content beside binary items`, async () => {
      const name = `nested-${mode}__structured`;
      const result = await client.callTool({ name, arguments: {} });
      if (structured === null) {
        assert.equal(result.isError, true);
        assert.equal(textOf(result), 'Blocked by the PII policy: the tool result contains personal data (EMAIL)');
      } else {
        assert.deepEqual(result.structuredContent, structured);
        assert.equal(result.content[1].data, IMAGE_DATA);
        assert.equal(result.content[2].resource.blob, BLOB_DATA);
      }
      assert.ok(!JSON.stringify(result).includes(NESTED_SECRET));
      const [event] = await runtime.waitForAudits(1, name);
      assert.deepEqual(event.responsePiiDetections, detections);
    });
  }

  // What the detector finds, seen through a masking server.
  const detectorCases = [
    ['mail ada.lovelace+work@mail.example.co.jp now', 'mail [EMAIL] now'],
    ['090-1234-5678', '[PHONE]'],
    ['09012345678', '[PHONE]'],
    ['03-1234-5678 or 0120-123-456', '[PHONE] or [PHONE]'],
    ['+81 90 1234 5678', '[PHONE]'],
    ['(555) 123-4567 / 555-123-4567', '[PHONE] / [PHONE]'],
    ['4111111111111111', '[CREDIT_CARD]'],
    ['4111 1111 1111 1111', '[CREDIT_CARD]'],
    ['3782-822463-10005', '[CREDIT_CARD]'],
    ['4111111111111112 fails the Luhn check', '4111111111111112 fails the Luhn check'],
    ['1700000000000 is a timestamp', '1700000000000 is a timestamp'],
    ['my number 123456789018', 'my number [MY_NUMBER]'],
    ['my number 123456789012 has a wrong check digit', 'my number 123456789012 has a wrong check digit'],
    ['ssn 123-45-6789', 'ssn [US_SSN]'],
    ['from 192.168.1.10', 'from [IP_ADDRESS]'],
    ['version 1.2.3, 2024-01-15, 12:30:45, order 12345, pi 3.14159, a@b', 'version 1.2.3, 2024-01-15, 12:30:45, order 12345, pi 3.14159, a@b'],
    ['メールは山田 taro@example.jp まで', 'メールは山田 [EMAIL] まで'],
  ];
  it('detects e-mail addresses, phone, card, individual and social security numbers and IP addresses', async () => {
    for (const [input, expected] of detectorCases) {
      assert.equal(textOf(await client.callTool({ name: 'detector__echo', arguments: { text: input } })), expected, input);
    }
  });

  it('converts JSON results to TOON, after masking, and leaves other text alone', async () => {
    assert.equal(textOf(await client.callTool({ name: 'toon__json', arguments: {} })), encodeToon(JSON_RESULT));
    assert.equal(textOf(await client.callTool({ name: 'toon__echo', arguments: { text: 'just words' } })), 'just words');
    const masked = textOf(await client.callTool({ name: 'toon__echo', arguments: { text: '{"mail":"ada@example.com","n":[1,2]}' } }));
    assert.equal(masked, encodeToon({ mail: '[EMAIL]', n: [1, 2] }));
    assert.equal(textOf(await client.callTool({ name: 'plain__json', arguments: {} })), JSON.stringify(JSON_RESULT));
  });
});
