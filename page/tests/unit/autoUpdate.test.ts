import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ATTEMPTED_VERSION_KEY,
  createAutoUpdater,
  GATE_INTERVAL_MS,
  RUN_GAP_MS,
  TICK_PERIOD_MS,
  waitWhileBusy,
} from "../../src/updater/autoUpdate";
import { type Answer, installFakeBridge } from "./fakeBridge";

const OFFER = { rid: 7, currentVersion: "0.4.21", version: "0.5.0", date: "2026-12-01", body: "fixes" };

// An agent that offers 0.5.0, streams three progress messages through the channel and admits the
// installation at the `admitAt`-th ask of the gate.
function agent(overrides: Record<string, (args: Record<string, unknown>) => Answer> = {}, admitAt = 1) {
  let asks = 0;
  return installFakeBridge({
    get_metadata: () => ({ value: { version: "0.4.21", isPackaged: true, autoUpdate: true } }),
    "plugin:updater|check": () => ({ value: OFFER }),
    "plugin:updater|download": (args) => {
      const channel = args.onEvent as number;
      const messages = [
        { event: "Started", data: { contentLength: 200 } },
        { event: "Progress", data: { chunkLength: 50 } },
        { event: "Progress", data: { chunkLength: 150 } },
        { event: "Finished" },
      ];
      messages.forEach((message, index) => window.__nuvari?.channel(channel, { index, message }));
      return { value: 9 };
    },
    update_install_begin: () => ({ value: ++asks >= admitAt }),
    update_install_abort: () => ({ value: null }),
    "plugin:updater|install": () => {
      expect(localStorage.getItem(ATTEMPTED_VERSION_KEY)).toBe("0.5.0");
      return { value: null };
    },
    "plugin:process|restart": () => ({ value: null }),
    ...overrides,
  });
}

const commands = (calls: { cmd: string }[]) => calls.map((call) => call.cmd);

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("waitWhileBusy", () => {
  it("asks at once, then after each pause, 181 times in all before giving up", async () => {
    const isBusy = vi.fn(async () => true);
    const sleep = vi.fn(async () => undefined);
    await expect(waitWhileBusy(isBusy, sleep, 2_000, 360_000)).resolves.toBe(false);
    expect(isBusy).toHaveBeenCalledTimes(181);
    expect(sleep).toHaveBeenCalledTimes(180);
  });

  it("answers true at the first ask that is not busy", async () => {
    const answers = [true, true, false];
    const isBusy = vi.fn(async () => answers.shift() ?? false);
    await expect(waitWhileBusy(isBusy, async () => undefined, 2_000, 360_000)).resolves.toBe(true);
    expect(isBusy).toHaveBeenCalledTimes(3);
  });
});

describe("a guarded run", () => {
  it("downloads with progress, waits for the gate, stores the version, installs and restarts", async () => {
    const bridge = agent({}, 3);
    const updater = createAutoUpdater();
    const seen: unknown[] = [];
    updater.onStateChanged((state) => seen.push(state.status === "downloading" ? state.progress : null));
    const beforeDownload = vi.fn();

    const run = updater.autoUpdateOnLaunch(beforeDownload);
    await vi.advanceTimersByTimeAsync(2 * GATE_INTERVAL_MS);
    await expect(run).resolves.toBe(true);

    expect(beforeDownload).toHaveBeenCalledWith("0.5.0");
    expect(bridge.calls.find((call) => call.cmd === "plugin:updater|check")?.args).toEqual({
      headers: [["x-nuvari-profile", "organization"]],
    });
    expect(bridge.calls.find((call) => call.cmd === "plugin:updater|install")?.args).toEqual({
      updateRid: 7,
      bytesRid: 9,
    });
    expect(commands(bridge.calls).filter((cmd) => cmd === "update_install_begin")).toHaveLength(3);
    expect(commands(bridge.calls).slice(-2)).toEqual(["plugin:updater|install", "plugin:process|restart"]);
    expect(seen.filter(Boolean)).toEqual([
      { percent: 0, bytesPerSecond: 0, transferred: 0, total: 200 },
      { percent: 25, bytesPerSecond: 0, transferred: 50, total: 200 },
      { percent: 100, bytesPerSecond: 0, transferred: 200, total: 200 },
    ]);
    expect((await updater.getState()).updateInfo).toEqual({
      version: "0.5.0",
      releaseDate: "2026-12-01",
      releaseNotes: "fixes",
    });
  });

  it("a gate busy for the whole wait installs and stores nothing and takes no abort", async () => {
    const bridge = agent({ update_install_begin: () => ({ value: false }) });
    const updater = createAutoUpdater();
    const run = updater.autoUpdateOnLaunch(() => undefined);
    await vi.advanceTimersByTimeAsync(360_000);
    await expect(run).resolves.toBe(false);
    expect(commands(bridge.calls).filter((cmd) => cmd === "update_install_begin")).toHaveLength(181);
    expect(commands(bridge.calls)).not.toContain("plugin:updater|install");
    expect(commands(bridge.calls)).not.toContain("update_install_abort");
    expect(localStorage.getItem(ATTEMPTED_VERSION_KEY)).toBeNull();
    expect((await updater.getState()).status).toBe("downloaded");
  });

  it("a failed install aborts once, and the same version is not downloaded again", async () => {
    const bridge = agent({ "plugin:updater|install": () => ({ error: "disk full" }) });
    const updater = createAutoUpdater();
    await expect(updater.autoUpdateOnLaunch(() => undefined)).rejects.toBe("disk full");
    expect(commands(bridge.calls).filter((cmd) => cmd === "update_install_abort")).toHaveLength(1);
    const state = await updater.getState();
    expect(state).toMatchObject({ status: "error", errorMessage: "disk full", isInstallRequested: false });

    const before = bridge.calls.length;
    await expect(updater.autoUpdateOnLaunch(() => undefined)).resolves.toBe(false);
    expect(commands(bridge.calls.slice(before))).toEqual(["plugin:updater|check"]);
  });

  it("a refused write of the attempted version releases the gate and installs nothing", async () => {
    const bridge = agent();
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota exceeded");
    });
    try {
      const updater = createAutoUpdater();
      await expect(updater.autoUpdateOnLaunch(() => undefined)).rejects.toThrow("quota exceeded");
    } finally {
      setItem.mockRestore();
    }
    expect(commands(bridge.calls)).toContain("update_install_abort");
    expect(commands(bridge.calls)).not.toContain("plugin:updater|install");
  });

  it("a failed check ends idle without a message; an unpackaged build never asks the updater", async () => {
    agent({ "plugin:updater|check": () => ({ error: "offline" }) });
    const updater = createAutoUpdater();
    await expect(updater.autoUpdateOnLaunch(() => undefined)).rejects.toBe("offline");
    expect(await updater.getState()).toMatchObject({ status: "idle", errorMessage: null });

    const unpackaged = agent({
      get_metadata: () => ({ value: { version: "0.4.21", isPackaged: false, autoUpdate: true } }),
    });
    const other = createAutoUpdater();
    await expect(other.autoUpdateOnLaunch(() => undefined)).rejects.toThrow(
      "App update is only available in packaged builds",
    );
    expect(commands(unpackaged.calls)).toEqual(["get_metadata"]);
    expect(await other.getState()).toMatchObject({ status: "idle", errorMessage: null });
  });
});

describe("the schedule", () => {
  it("with autoUpdate false asks for the metadata once and sends nothing at the ticks", async () => {
    const bridge = agent({
      get_metadata: () => ({ value: { version: "0.4.21", isPackaged: true, autoUpdate: false } }),
    });
    const stop = createAutoUpdater().startAutoUpdate(() => undefined);
    await vi.advanceTimersByTimeAsync(3 * TICK_PERIOD_MS);
    stop();
    expect(commands(bridge.calls)).toEqual(["get_metadata"]);
  });

  it("a refused get_metadata is asked again at every tick", async () => {
    const bridge = agent({ get_metadata: () => ({ error: "Command get_metadata not found" }) });
    const stop = createAutoUpdater().startAutoUpdate(() => undefined);
    await vi.advanceTimersByTimeAsync(3 * TICK_PERIOD_MS);
    stop();
    expect(commands(bridge.calls)).toEqual(["get_metadata", "get_metadata", "get_metadata", "get_metadata"]);
  });

  it("starts the next run at the first tick 6 hours after the last one ended, and stops", async () => {
    const bridge = agent({ "plugin:updater|check": () => ({ value: null }) });
    const checks = () => commands(bridge.calls).filter((cmd) => cmd === "plugin:updater|check").length;
    const stop = createAutoUpdater().startAutoUpdate(() => undefined);
    await vi.advanceTimersByTimeAsync(0);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(RUN_GAP_MS - TICK_PERIOD_MS);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(TICK_PERIOD_MS);
    expect(checks()).toBe(2);
    stop();
    await vi.advanceTimersByTimeAsync(2 * RUN_GAP_MS);
    expect(checks()).toBe(2);
  });
});
