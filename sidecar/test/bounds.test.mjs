// What a client or an upstream cannot do to the runtime: keep its calls out of the audit log
// with text the agent's reader refuses, or make the runtime hold an endless line.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { CLIENT_INFO, RuntimeProcess, connectHttpClient, runtimeConfig, stdioFixtureServer, textOf } from './harness.mjs';

const EMOJI = '😀';

describe('audit text and upstream output bounds', () => {
  let runtime;
  let url;
  before(async () => {
    runtime = new RuntimeProcess({ mode: 'http' });
    url = await runtime.ready();
    const config = runtimeConfig({ servers: [stdioFixtureServer('fx', { tools: ['fail', 'flood', 'add'] })] });
    assert.equal(await runtime.configure(1, config), 'applied');
  });
  after(() => runtime.stop());

  it('writes well-formed audit strings for a lone surrogate and an emoji cut by the summary length', async () => {
    const client = await connectHttpClient(url, {}, { name: 'bad\ud800client', version: `1\udfff` });
    try {
      // 'x' and 600 emoji: the 500-character summary would end in the middle of a pair.
      const failed = await client.callTool({ name: 'fx__fail', arguments: { text: `x${EMOJI.repeat(600)} ada@example.com` } });
      assert.equal(failed.isError, true);
    } finally {
      await client.close();
    }
    // decodeAudit reads the event as strictly as the agent does.
    const [event] = await runtime.waitForAudits(1, 'fx__fail');
    assert.equal(event.clientName, 'bad\ufffdclient');
    assert.equal(event.clientVersion, '1\ufffd');
    assert.equal(event.errorSummary, `x${EMOJI.repeat(499)}`);
  });

  it('masks personal data before a long error summary is cut', async () => {
    const client = await connectHttpClient(url);
    try {
      await client.callTool({ name: 'fx__fail', arguments: { text: `${'ada@example.com '.repeat(200_000)}` } });
    } finally {
      await client.close();
    }
    const events = await runtime.waitForAudits(2, 'fx__fail');
    const summary = events[1].errorSummary;
    assert.equal(summary, `${'[EMAIL] '.repeat(62)}[EMA`);
    assert.equal(events[1].clientName, CLIENT_INFO.name);
  });

  it('cuts an upstream error line without line feeds, and drops an upstream message beyond the bound', async () => {
    const client = await connectHttpClient(url);
    try {
      assert.equal(textOf(await client.callTool({ name: 'fx__flood', arguments: { stream: 'stderr', bytes: 5_000_000 } })), 'flooded');
      const line = await runtime.waitForLine((text) => text.startsWith('[INFO] upstream fx: xxx'), 'the cut upstream line');
      assert.equal(line, `[INFO] upstream fx: ${'x'.repeat(8192)}…`);
      await assert.rejects(client.callTool({ name: 'fx__flood', arguments: { stream: 'stdout', bytes: 17 * 1024 * 1024 } }), /Connection closed/);
      assert.equal(textOf(await client.callTool({ name: 'fx__add', arguments: { a: 1, b: 2 } })), '3', 'the upstream is started again');
    } finally {
      await client.close();
    }
    assert.equal(runtime.child.exitCode, null, 'the runtime is still running');
  });
});
