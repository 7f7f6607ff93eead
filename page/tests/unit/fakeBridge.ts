import { vi } from "vitest";

export type Answer = { value: unknown } | { error: string };
type Responder = (args: Record<string, unknown>) => Answer | Promise<Answer>;

// Stands in for the WebKit script message handler: records every call and answers it with the
// JSON reply text of the bridge contract.
export function installFakeBridge(responders: Record<string, Responder>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const postMessage = vi.fn(async (text: string) => {
    const { cmd, args } = JSON.parse(text) as { cmd: string; args: Record<string, unknown> };
    calls.push({ cmd, args });
    const responder = responders[cmd];
    const answer: Answer = responder ? await responder(args) : { error: `Command ${cmd} not found` };
    return JSON.stringify("error" in answer ? { ok: false, error: answer.error } : { ok: true, value: answer.value });
  });
  window.webkit = { messageHandlers: { nuvari: { postMessage } } };
  return { calls, postMessage };
}

export function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((settle) => {
    resolve = settle;
  });
  return { promise, resolve };
}
