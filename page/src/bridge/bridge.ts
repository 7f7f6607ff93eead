// The page's side of the agent bridge. A command is posted as JSON text to the WebKit script
// message handler "nuvari", which answers once with {"ok": true, "value": V} or
// {"ok": false, "error": "message"}. Events arrive through window.__nuvari.dispatch, which the
// agent calls with the handler number the page gave when it started listening. A long command
// (an update's download) reports along the way through window.__nuvari.channel: the page passes a
// channel's number as an argument and the agent calls channel(number, {index, message}) for each
// message, numbering them from 0; the page hands them on in that order.

export interface EventRecord<P = unknown> {
  event: string;
  id: number;
  payload: P;
}

interface ScriptMessageHandler {
  postMessage(message: string): Promise<unknown>;
}

export interface ChannelDelivery {
  index: number;
  message: unknown;
}

interface PageHooks {
  dispatch(handler: number, record: EventRecord): void;
  channel(id: number, delivery: ChannelDelivery): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { nuvari?: ScriptMessageHandler } };
    __nuvari?: PageHooks;
  }
}

type Reply = { ok: true; value: unknown } | { ok: false; error: string };

function messageHandler(): ScriptMessageHandler {
  const handler = window.webkit?.messageHandlers?.nuvari;
  if (!handler) {
    throw new Error("The agent bridge is not available");
  }
  return handler;
}

function readReply(raw: unknown): Reply {
  const reply: unknown = typeof raw === "string" ? JSON.parse(raw) : raw;
  if (typeof reply === "object" && reply !== null && "ok" in reply) {
    if (reply.ok === true && "value" in reply) {
      return { ok: true, value: reply.value };
    }
    if (reply.ok === false && "error" in reply && typeof reply.error === "string") {
      return { ok: false, error: reply.error };
    }
  }
  throw new Error("The agent bridge sent a malformed reply");
}

// Resolves with the command's value; rejects with the agent's message text exactly as sent.
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const reply = readReply(await messageHandler().postMessage(JSON.stringify({ cmd, args })));
  if (!reply.ok) {
    throw reply.error;
  }
  return reply.value as T;
}

const callbacks = new Map<number, (record: EventRecord) => void>();
const listenerHandlers = new Map<string, number>();
let nextHandler = 1;
interface OpenChannel {
  onMessage: (message: unknown) => void;
  nextIndex: number;
  early: Map<number, unknown>;
}
const channels = new Map<number, OpenChannel>();
let nextChannel = 1;

window.__nuvari = {
  dispatch(handler, record) {
    callbacks.get(handler)?.(record);
  },
  channel(id, delivery) {
    const channel = channels.get(id);
    if (!channel || typeof delivery?.index !== "number" || delivery.index < channel.nextIndex) {
      return;
    }
    // A message that overtook an earlier one waits for it.
    channel.early.set(delivery.index, delivery.message);
    while (channel.early.has(channel.nextIndex)) {
      const message = channel.early.get(channel.nextIndex);
      channel.early.delete(channel.nextIndex);
      channel.nextIndex += 1;
      channel.onMessage(message);
    }
  },
};

// Runs `command` with a fresh channel number whose messages go to `onMessage`; the channel is
// closed when the command settles, so a late message is dropped.
export async function withChannel<T>(
  onMessage: (message: unknown) => void,
  command: (channelId: number) => Promise<T>,
): Promise<T> {
  const id = nextChannel++;
  channels.set(id, { onMessage, nextIndex: 0, early: new Map() });
  try {
    return await command(id);
  } finally {
    channels.delete(id);
  }
}

function listenerKey(event: string, eventId: number): string {
  return `${event}\u0000${eventId}`;
}

export async function listen<P>(
  event: string,
  onEvent: (record: EventRecord<P>) => void,
): Promise<number> {
  const handler = nextHandler++;
  callbacks.set(handler, onEvent as (record: EventRecord) => void);
  try {
    const eventId = await invoke<number>("plugin:event|listen", { event, handler });
    listenerHandlers.set(listenerKey(event, eventId), handler);
    return eventId;
  } catch (failure) {
    callbacks.delete(handler);
    throw failure;
  }
}

export async function unlisten(event: string, eventId: number): Promise<void> {
  const key = listenerKey(event, eventId);
  const handler = listenerHandlers.get(key);
  if (handler !== undefined) {
    callbacks.delete(handler);
    listenerHandlers.delete(key);
  }
  await invoke<null>("plugin:event|unlisten", { event, eventId });
}
