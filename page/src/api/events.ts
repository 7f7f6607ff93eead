import { listen, unlisten } from "../bridge/bridge";

// Subscribes at once and hands back the unsubscribe function before the agent has answered the
// listen; an unsubscribe that comes first removes the listener as soon as its id arrives. Failures
// of listen and unlisten are left uncaught on purpose: they reach the page's fatal view.
export function subscribeEvent<P>(event: string, handler: (payload: P) => void): () => void {
  let ended = false;
  let eventId: number | undefined;
  void listen<P>(event, (record) => {
    if (!ended) {
      handler(record.payload);
    }
  }).then((id) => {
    if (ended) {
      return unlisten(event, id);
    }
    eventId = id;
    return undefined;
  });
  return () => {
    if (ended) {
      return;
    }
    ended = true;
    if (eventId !== undefined) {
      void unlisten(event, eventId);
    }
  };
}
