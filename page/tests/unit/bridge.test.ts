import { beforeEach, describe, expect, it, vi } from "vitest";
import { invoke, listen, unlisten, withChannel } from "../../src/bridge/bridge";
import { subscribeEvent } from "../../src/api/events";
import { deferred, installFakeBridge } from "./fakeBridge";

// Lets every queued reply and continuation run (one turn of the event loop).
function drainPendingWork() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

function dispatch(handler: number, event: string, payload: unknown) {
  window.__nuvari?.dispatch(handler, { event, id: 1, payload });
}

describe("invoke", () => {
  it("posts {cmd, args} as JSON text and resolves with the value", async () => {
    const bridge = installFakeBridge({ tray_set_panel_height: () => ({ value: null }) });
    await expect(invoke("tray_set_panel_height", { height: 132 })).resolves.toBeNull();
    expect(bridge.postMessage).toHaveBeenCalledWith('{"cmd":"tray_set_panel_height","args":{"height":132}}');
  });

  it("sends an empty argument object when the caller gives none", async () => {
    const bridge = installFakeBridge({ tray_quit: () => ({ value: null }) });
    await invoke("tray_quit");
    expect(bridge.calls).toEqual([{ cmd: "tray_quit", args: {} }]);
  });

  it("rejects with the agent's message text unchanged", async () => {
    installFakeBridge({ tray_quit: () => ({ error: "組織の設定で、Nuvari を終了できません" }) });
    await expect(invoke("tray_quit")).rejects.toBe("組織の設定で、Nuvari を終了できません");
  });

  it.each([
    ["not JSON", "{"],
    ["no ok member", '{"value":1}'],
    ["ok without a value", '{"ok":true}'],
    ["failure without a text", '{"ok":false,"error":42}'],
  ])("rejects a malformed reply: %s", async (_name, text) => {
    window.webkit = { messageHandlers: { nuvari: { postMessage: async () => text } } };
    await expect(invoke("tray_quit")).rejects.toBeInstanceOf(Error);
  });

  it("fails clearly without a bridge", async () => {
    window.webkit = undefined;
    await expect(invoke("tray_quit")).rejects.toThrow("The agent bridge is not available");
  });
});

describe("listen and unlisten", () => {
  it("delivers events to the handler until unlisten", async () => {
    const bridge = installFakeBridge({
      "plugin:event|listen": () => ({ value: 7 }),
      "plugin:event|unlisten": () => ({ value: null }),
    });
    const seen: unknown[] = [];
    const eventId = await listen("tray-state-changed", (record) => seen.push(record.payload));
    const handler = bridge.calls[0].args.handler as number;
    expect(bridge.calls[0]).toEqual({ cmd: "plugin:event|listen", args: { event: "tray-state-changed", handler } });

    dispatch(handler, "tray-state-changed", "first");
    await unlisten("tray-state-changed", eventId);
    dispatch(handler, "tray-state-changed", "second");

    expect(seen).toEqual(["first"]);
    expect(bridge.calls[1]).toEqual({
      cmd: "plugin:event|unlisten",
      args: { event: "tray-state-changed", eventId: 7 },
    });
  });

  it("gives every listener its own handler number", async () => {
    const bridge = installFakeBridge({ "plugin:event|listen": () => ({ value: 1 }) });
    await listen("a", () => undefined);
    await listen("b", () => undefined);
    expect(bridge.calls[0].args.handler).not.toBe(bridge.calls[1].args.handler);
  });

  it("ignores a dispatch to an unknown handler", () => {
    expect(() => dispatch(987654, "x", null)).not.toThrow();
  });
});

describe("subscribeEvent", () => {
  beforeEach(() => {
    vi.restoreAllMocks();
  });

  it("passes the payload to the handler", async () => {
    const bridge = installFakeBridge({ "plugin:event|listen": () => ({ value: 3 }) });
    const handler = vi.fn();
    subscribeEvent("auth-callback-error", handler);
    await vi.waitFor(() => expect(bridge.calls).toHaveLength(1));
    dispatch(bridge.calls[0].args.handler as number, "auth-callback-error", "認証がキャンセルされました");
    expect(handler).toHaveBeenCalledWith("認証がキャンセルされました");
  });

  it("unsubscribed before its id arrives: unlistens once the id comes, and delivers nothing", async () => {
    const eventId = deferred<{ value: unknown }>();
    const unlistened = deferred<void>();
    const bridge = installFakeBridge({
      "plugin:event|listen": () => eventId.promise,
      "plugin:event|unlisten": () => {
        unlistened.resolve();
        return { value: null };
      },
    });
    const handler = vi.fn();
    const unsubscribe = subscribeEvent("tray-state-changed", handler);
    await vi.waitFor(() => expect(bridge.calls).toHaveLength(1));
    const handlerNumber = bridge.calls[0].args.handler as number;

    unsubscribe();
    expect(bridge.calls).toHaveLength(1);
    dispatch(handlerNumber, "tray-state-changed", null);

    eventId.resolve({ value: 11 });
    await unlistened.promise;
    expect(bridge.calls[1]).toEqual({
      cmd: "plugin:event|unlisten",
      args: { event: "tray-state-changed", eventId: 11 },
    });
    dispatch(handlerNumber, "tray-state-changed", null);
    expect(handler).not.toHaveBeenCalled();
  });

  it("unsubscribed after its id arrived: unlistens at once, and only once", async () => {
    const bridge = installFakeBridge({
      "plugin:event|listen": () => ({ value: 5 }),
      "plugin:event|unlisten": () => ({ value: null }),
    });
    const unsubscribe = subscribeEvent("auth-session-expired", () => undefined);
    await vi.waitFor(() => expect(bridge.calls).toHaveLength(1));
    await drainPendingWork();
    unsubscribe();
    expect(bridge.calls).toHaveLength(2);
    unsubscribe();
    await drainPendingWork();
    expect(bridge.calls).toHaveLength(2);
    expect(bridge.calls[1]).toEqual({
      cmd: "plugin:event|unlisten",
      args: { event: "auth-session-expired", eventId: 5 },
    });
  });
});

describe("withChannel", () => {
  it("delivers the channel's messages while the command runs and drops them after it settles", async () => {
    const finish = deferred<{ value: unknown }>();
    let channelId = 0;
    installFakeBridge({
      "plugin:updater|download": (args) => {
        channelId = args.onEvent as number;
        return finish.promise;
      },
    });
    const messages: unknown[] = [];
    const running = withChannel(
      (message) => messages.push(message),
      (channel) => invoke<number>("plugin:updater|download", { rid: 1, onEvent: channel }),
    );
    await drainPendingWork();
    window.__nuvari?.channel(channelId, { index: 0, message: { event: "Finished" } });
    window.__nuvari?.channel(channelId + 1000, { index: 0, message: { event: "Started", data: {} } });
    finish.resolve({ value: 5 });
    await expect(running).resolves.toBe(5);
    window.__nuvari?.channel(channelId, { index: 1, message: { event: "late" } });
    expect(messages).toEqual([{ event: "Finished" }]);
  });

  it("hands the messages on in the order of their numbers, each once", async () => {
    const finish = deferred<{ value: unknown }>();
    let channelId = 0;
    installFakeBridge({
      "plugin:updater|download": (args) => {
        channelId = args.onEvent as number;
        return finish.promise;
      },
    });
    const messages: unknown[] = [];
    const running = withChannel(
      (message) => messages.push(message),
      (channel) => invoke<number>("plugin:updater|download", { rid: 1, onEvent: channel }),
    );
    await drainPendingWork();
    for (const index of [1, 0, 0, 3, 2]) {
      window.__nuvari?.channel(channelId, { index, message: `m${index}` });
    }
    finish.resolve({ value: 5 });
    await running;
    expect(messages).toEqual(["m0", "m1", "m2", "m3"]);
  });

  it("closes the channel when the command fails", async () => {
    let channelId = 0;
    installFakeBridge({
      "plugin:updater|download": (args) => {
        channelId = args.onEvent as number;
        return { error: "stalled" };
      },
    });
    const messages: unknown[] = [];
    await expect(
      withChannel(
        (message) => messages.push(message),
        (channel) => invoke("plugin:updater|download", { onEvent: channel }),
      ),
    ).rejects.toBe("stalled");
    window.__nuvari?.channel(channelId, { index: 0, message: { event: "late" } });
    expect(messages).toEqual([]);
  });
});
