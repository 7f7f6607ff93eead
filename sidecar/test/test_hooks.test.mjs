// The scripted behaviour that the agent's own tests drive through the environment (test-hooks
// bundle only): acknowledge, refuse, stay silent, exit, never report readiness.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { READY_PREFIX, RUNTIME_MARKER, RuntimeProcess, runtimeConfig } from './harness.mjs';

const EMPTY = runtimeConfig();
const SCRIPT = 'NUVARI_MCP_RUNTIME_TEST_SCRIPT';

function acks(runtime) {
  return runtime.lines.filter((line) => line.startsWith(RUNTIME_MARKER));
}

describe('scripted behaviour', () => {
  it('refuses and stays silent for the scripted generations only', async () => {
    const runtime = new RuntimeProcess({ mode: 'http', env: { [SCRIPT]: 'refuse:2, silent:3' } });
    try {
      await runtime.ready();
      for (const generation of [1, 2, 3, 4]) runtime.sendControl(generation, EMPTY);
      await runtime.ack(4);
      assert.deepEqual(acks(runtime), [`${RUNTIME_MARKER}applied:1`, `${RUNTIME_MARKER}rejected:2`, `${RUNTIME_MARKER}applied:4`]);
    } finally {
      await runtime.stop();
    }
  });

  it('refuses every generation with *', async () => {
    const runtime = new RuntimeProcess({ mode: 'stdio', env: { [SCRIPT]: 'refuse:*' } });
    runtime.sendControl(0, EMPTY);
    assert.equal(await runtime.ack(0), `${RUNTIME_MARKER}rejected:0`);
    await runtime.stop();
  });

  it('exits with the scripted code when the generation arrives', async () => {
    const runtime = new RuntimeProcess({ mode: 'http', env: { [SCRIPT]: 'exit:2:7' } });
    await runtime.ready();
    runtime.sendControl(1, EMPTY);
    await runtime.ack(1);
    runtime.sendControl(2, EMPTY);
    assert.deepEqual(await runtime.exited(), { code: 7, signal: null });
    assert.equal(acks(runtime).length, 1);
  });

  it('listens without the ready line when told so', async () => {
    const runtime = new RuntimeProcess({ mode: 'http', env: { [SCRIPT]: 'no-ready' } });
    try {
      assert.equal(await runtime.configure(1, EMPTY), 'applied');
      assert.ok(runtime.lines.every((line) => !line.startsWith(READY_PREFIX)));
    } finally {
      await runtime.stop();
    }
  });

  it('refuses to start with a script it does not understand', async () => {
    const runtime = new RuntimeProcess({ mode: 'http', env: { [SCRIPT]: 'explode:1' } });
    const { code } = await runtime.exited();
    assert.notEqual(code, 0);
    assert.ok(runtime.lines.some((line) => line.includes('unknown test script step')));
  });
});
