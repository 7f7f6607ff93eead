// The page's automatic updater: checks, downloads and installs new versions without asking the
// user, and asks the agent first whether an installation may begin so that it never replaces the
// agent during a sign-in. It shows nothing and swallows every failure.
import { updaterClient } from "../api/clients";
import type { AppInfo, DownloadEvent, UpdateHandle } from "../api/types";

export type UpdateStatus =
  | "idle"
  | "checking"
  | "available"
  | "not-available"
  | "downloading"
  | "downloaded"
  | "error"
  | "unsupported";

export interface UpdateInfo {
  version: string;
  releaseDate?: string;
  releaseNotes?: string;
}

export interface UpdateProgress {
  percent: number;
  bytesPerSecond: number;
  transferred: number;
  total: number;
}

export interface AutoUpdaterState {
  status: UpdateStatus;
  currentVersion: string;
  updateInfo: UpdateInfo | null;
  progress: UpdateProgress | null;
  errorMessage: string | null;
  lastCheckedAt: string | null;
  isPackaged: boolean;
  isInstallRequested: boolean;
}

export type StateListener = (state: AutoUpdaterState) => void;
// Given the offered version just before its download.
export type BeforeDownload = (version: string) => void;

export const ATTEMPTED_VERSION_KEY = "nuvari.autoUpdate.attemptedVersion";
export const TICK_PERIOD_MS = 600_000;
export const RUN_GAP_MS = 21_600_000;
export const GATE_INTERVAL_MS = 2_000;
export const GATE_TIMEOUT_MS = 360_000;
const CHECK_HEADERS: [string, string][] = [["x-nuvari-profile", "organization"]];

const UNPACKAGED_NOTICE = "開発ビルドではアップデート確認を利用できません。";
const NOT_PACKAGED = "App update is only available in packaged builds";
const NO_UPDATE_TO_DOWNLOAD = "No available update to download";
const NO_UPDATE_TO_INSTALL = "No downloaded update to install";
const NOT_INITIALIZED = "app updater is not initialized";

function failureText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

// Asks `isBusy` until it answers false (true) or the pauses add up to `timeoutMs` (false); the first
// ask is at once, so a timeout of n pauses asks n + 1 times.
export async function waitWhileBusy(
  isBusy: () => Promise<boolean>,
  sleep: (ms: number) => Promise<void>,
  intervalMs: number,
  timeoutMs: number,
): Promise<boolean> {
  let waited = 0;
  for (;;) {
    if (!(await isBusy())) return true;
    if (waited >= timeoutMs) return false;
    await sleep(intervalMs);
    waited += intervalMs;
  }
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// One updater per page; tests make their own.
export function createAutoUpdater() {
  let appInfo: AppInfo | null = null;
  let state: AutoUpdaterState | null = null;
  let pending: (UpdateHandle & { bytesRid?: number }) | null = null;
  const listeners: StateListener[] = [];
  let running = false;
  let lastRunEnd: number | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;

  function change(fields: Partial<AutoUpdaterState>): AutoUpdaterState {
    if (!state) throw new Error(NOT_INITIALIZED);
    state = { ...state, ...fields };
    for (const listener of [...listeners]) listener(state);
    return state;
  }

  async function getState(): Promise<AutoUpdaterState> {
    if (state) return state;
    const info = await updaterClient.getMetadata();
    appInfo = info;
    state = {
      status: info.isPackaged ? "idle" : "unsupported",
      currentVersion: info.version,
      updateInfo: null,
      progress: null,
      errorMessage: info.isPackaged ? null : UNPACKAGED_NOTICE,
      lastCheckedAt: null,
      isPackaged: info.isPackaged,
      isInstallRequested: false,
    };
    return state;
  }

  async function packagedGuard(): Promise<AutoUpdaterState> {
    const current = await getState();
    if (!current.isPackaged) throw new Error(NOT_PACKAGED);
    return current;
  }

  async function check(): Promise<AutoUpdaterState> {
    await packagedGuard();
    change({ status: "checking", errorMessage: null, progress: null, lastCheckedAt: new Date().toISOString() });
    let offered: UpdateHandle | null;
    try {
      offered = await updaterClient.check(CHECK_HEADERS);
    } catch (failure) {
      change({ status: "error", errorMessage: failureText(failure) });
      throw failure;
    }
    pending = offered;
    if (!offered) return change({ status: "not-available", updateInfo: null });
    const info: UpdateInfo = { version: offered.version };
    if (offered.date) info.releaseDate = offered.date;
    if (offered.body) info.releaseNotes = offered.body;
    return change({ status: "available", updateInfo: info });
  }

  async function download(): Promise<AutoUpdaterState> {
    await packagedGuard();
    const update = pending;
    if (!update) throw new Error(NO_UPDATE_TO_DOWNLOAD);
    let transferred = 0;
    let total = 0;
    change({ status: "downloading", errorMessage: null });
    const onEvent = (message: DownloadEvent) => {
      if (message.event === "Finished") return;
      if (message.event === "Started") total = message.data.contentLength ?? 0;
      else transferred += message.data.chunkLength;
      change({
        progress: { percent: total > 0 ? (transferred / total) * 100 : 0, bytesPerSecond: 0, transferred, total },
      });
    };
    try {
      update.bytesRid = await updaterClient.download(update.rid, onEvent);
    } catch (failure) {
      change({ status: "error", errorMessage: failureText(failure) });
      throw failure;
    }
    return change({ status: "downloaded" });
  }

  async function install(): Promise<void> {
    const current = await packagedGuard();
    const update = pending;
    if (!update || update.bytesRid === undefined || current.status !== "downloaded") {
      throw new Error(NO_UPDATE_TO_INSTALL);
    }
    change({ isInstallRequested: true });
    try {
      await updaterClient.install(update.rid, update.bytesRid);
      await updaterClient.restart();
    } catch (failure) {
      change({ status: "error", isInstallRequested: false, errorMessage: failureText(failure) });
      throw failure;
    }
  }

  async function runAutoUpdate(beforeDownload: BeforeDownload): Promise<boolean> {
    try {
      await check();
    } catch (failure) {
      change({ status: "idle", errorMessage: null });
      throw failure;
    }
    if (!pending) return false;
    const version = pending.version;
    if (localStorage.getItem(ATTEMPTED_VERSION_KEY) === version) return false;
    beforeDownload(version);
    await download();
    const admitted = await waitWhileBusy(
      async () => !(await updaterClient.beginInstall()),
      sleep,
      GATE_INTERVAL_MS,
      GATE_TIMEOUT_MS,
    );
    if (!admitted) return false;
    try {
      // A refused write must not leave sign-in held off until the agent ends.
      localStorage.setItem(ATTEMPTED_VERSION_KEY, version);
      await install();
    } catch (failure) {
      await updaterClient.abortInstall().catch(() => undefined);
      throw failure;
    }
    return true;
  }

  async function autoUpdateOnLaunch(beforeDownload: BeforeDownload): Promise<boolean> {
    await getState();
    if (appInfo?.autoUpdate !== true || running) return false;
    running = true;
    try {
      return await runAutoUpdate(beforeDownload);
    } finally {
      running = false;
      lastRunEnd = Date.now();
    }
  }

  function startRun(beforeDownload: BeforeDownload): void {
    autoUpdateOnLaunch(beforeDownload).catch(() => undefined);
  }

  function startAutoUpdate(beforeDownload: BeforeDownload): () => void {
    if (timer !== null) clearInterval(timer);
    lastRunEnd = null;
    startRun(beforeDownload);
    const ticker = setInterval(() => {
      if (lastRunEnd === null || Date.now() - lastRunEnd >= RUN_GAP_MS) startRun(beforeDownload);
    }, TICK_PERIOD_MS);
    timer = ticker;
    return () => {
      clearInterval(ticker);
      if (timer === ticker) timer = null;
    };
  }

  function onStateChanged(listener: StateListener): () => void {
    listeners.push(listener);
    return () => {
      const at = listeners.indexOf(listener);
      if (at >= 0) listeners.splice(at, 1);
    };
  }

  return { getState, check, download, install, autoUpdateOnLaunch, startAutoUpdate, onStateChanged };
}

const pageUpdater = createAutoUpdater();

export function startAutoUpdate(beforeDownload: BeforeDownload): () => void {
  return pageUpdater.startAutoUpdate(beforeDownload);
}
