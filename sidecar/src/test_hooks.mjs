// Scripted behaviour for the agent's own tests, present only in test-hooks builds. The variable
// NUVARI_MCP_RUNTIME_TEST_SCRIPT holds comma-separated steps; GEN is a generation number or *:
//   refuse:GEN        answer "rejected:GEN" instead of applying that configuration
//   silent:GEN        apply nothing and write no acknowledgement for that generation
//   exit:GEN:CODE     exit at once with CODE when that generation arrives
//   no-ready          never write the HTTP ready line

export const TEST_SCRIPT_VARIABLE = 'NUVARI_MCP_RUNTIME_TEST_SCRIPT';

export function readTestScript(text) {
  const steps = [];
  let noReady = false;
  for (const raw of (text ?? '').split(',')) {
    const step = raw.trim();
    if (step === '') continue;
    if (step === 'no-ready') {
      noReady = true;
      continue;
    }
    const match = /^(refuse|silent):(\*|\d+)$/.exec(step) ?? /^(exit):(\*|\d+):(\d{1,3})$/.exec(step);
    if (!match) throw new Error(`unknown test script step: ${step}`);
    steps.push({ action: match[1], generation: match[2], exitCode: match[3] === undefined ? undefined : Number(match[3]) });
  }
  return {
    noReady,
    stepFor: (generation) => steps.find((step) => step.generation === '*' || step.generation === generation) ?? null,
  };
}
