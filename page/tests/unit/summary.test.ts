import { describe, expect, it } from "vitest";
import type { DeviceSyncStatus, TrayToolRow } from "../../src/api/types";
import {
  accountInitial,
  copilotInstallNotice,
  emptyToolsText,
  overallBadge,
  revertFailureNotice,
} from "../../src/signedin/summary";

const configured = (id: string): TrayToolRow => ({
  id,
  label: id,
  report: { state: "configured", observedAt: "2026-01-01T00:00:00+00:00" },
});
const withState = (id: string, state: string): TrayToolRow => ({
  id,
  label: id,
  report: { state, observedAt: "2026-01-01T00:00:00+00:00" },
});
const pending = (id: string): TrayToolRow => ({ id, label: id, report: null });
const tokenMissing = (id: string): TrayToolRow => ({ ...configured(id), tokenMissing: true });
const sync = (state: string, detail?: string | null): DeviceSyncStatus =>
  detail === undefined ? { state } : { state, detail };

describe("overallBadge", () => {
  it.each([
    ["managerOutdated, no detail", [], sync("managerOutdated"),
      { kind: "attention", label: "要対応", detail: "管理画面の更新が必要です" }],
    ["managerOutdated, null detail", [], sync("managerOutdated", null),
      { kind: "attention", label: "要対応", detail: "管理画面の更新が必要です" }],
    ["revoked, no detail", [], sync("revoked"),
      { kind: "attention", label: "要対応", detail: "この端末は管理者が止めています" }],
    ["revoked, empty detail is kept", [], sync("revoked", ""), { kind: "attention", label: "要対応", detail: "" }],
    ["error, own detail", [configured("codex")], sync("error", "HTTP 500"),
      { kind: "attention", label: "要対応", detail: "HTTP 500" }],
    ["error, no detail", [], sync("error"), { kind: "attention", label: "要対応", detail: "管理画面と同期できていません" }],
    ["signedOut, no detail", [], sync("signedOut"),
      { kind: "attention", label: "要対応", detail: "サインインし直してください" }],
    ["sync state over attention rows", [tokenMissing("codex")], sync("revoked", "止めました"),
      { kind: "attention", label: "要対応", detail: "止めました" }],
    ["attention rows counted", [tokenMissing("codex"), withState("gemini-cli", "userEdited"), configured("claude-code")],
      sync("ready"), { kind: "attention", label: "要対応 2件" }],
    ["attention rows before preparing", [tokenMissing("codex")], sync("preparing"),
      { kind: "attention", label: "要対応 1件" }],
    ["preparing without rows", [], sync("preparing"), { kind: "preparing", label: "準備中" }],
    ["preparing with ok rows", [configured("codex")], sync("preparing"), { kind: "preparing", label: "準備中" }],
    ["no rows and ready", [], sync("ready"), { kind: "none", label: "記録するツールなし" }],
    ["no rows and no status", [], null, { kind: "none", label: "記録するツールなし" }],
    ["a pending row", [configured("codex"), pending("gemini-cli")], sync("ready"), { kind: "preparing", label: "準備中" }],
    ["a pending row without status", [pending("gemini-cli")], null, { kind: "preparing", label: "準備中" }],
    ["ok, reverted and not detected", [configured("a"), withState("b", "reverted"), withState("c", "notDetected")],
      sync("ready"), { kind: "ok", label: "正常" }],
  ])("%s", (_name, rows, status, expected) => {
    expect(overallBadge(rows, status)).toEqual(expected);
  });

  // The MCP runtime's port refuses the AI tools: whatever else the badge says, that shows beside it.
  const runtimeDown = "AI ツールからの接続を受け付けていません。Nuvari を起動し直してください";
  it.each([
    ["down over ok rows", [configured("codex")], sync("ready"), "down",
      { kind: "attention", label: "要対応", runtimeDetail: runtimeDown }],
    ["down over preparing", [], sync("preparing"), "down",
      { kind: "attention", label: "要対応", runtimeDetail: runtimeDown }],
    ["down without status", [], null, "down", { kind: "attention", label: "要対応", runtimeDetail: runtimeDown }],
    ["down beside a sync state that needs the user", [], sync("revoked"), "down",
      { kind: "attention", label: "要対応", detail: "この端末は管理者が止めています", runtimeDetail: runtimeDown }],
    ["down beside a sync state's own detail", [configured("codex")], sync("error", "HTTP 500"), "down",
      { kind: "attention", label: "要対応", detail: "HTTP 500", runtimeDetail: runtimeDown }],
    ["down beside rows that need the user", [tokenMissing("codex"), configured("claude-code")], sync("ready"), "down",
      { kind: "attention", label: "要対応 1件", runtimeDetail: runtimeDown }],
    ["up", [configured("codex")], sync("ready"), "up", { kind: "ok", label: "正常" }],
    ["up beside a sync state", [], sync("revoked"), "up",
      { kind: "attention", label: "要対応", detail: "この端末は管理者が止めています" }],
    ["an unknown state", [configured("codex")], sync("ready"), "later", { kind: "ok", label: "正常" }],
  ])("runtime %s", (_name, rows, status, runtime, expected) => {
    expect(overallBadge(rows, status, runtime)).toEqual(expected);
  });

  it("works the row badges out with the sync status", () => {
    // A row without a report is neutral while signed out, but that state decides first anyway;
    // with "ready" the same row is pending.
    expect(overallBadge([pending("codex")], sync("ready")).kind).toBe("preparing");
  });
});

describe("emptyToolsText", () => {
  it.each([
    ["端末", sync("ready"), "この端末に、記録できる AI ツールが見つかりません"],
    ["PC", sync("ready"), "このPCに、記録できる AI ツールが見つかりません"],
    [undefined, null, "この端末に、記録できる AI ツールが見つかりません"],
    ["端末", sync("preparing"), "AI ツールを確かめています"],
  ])("%s, %j", (label, status, text) => {
    expect(emptyToolsText(label, status)).toBe(text);
  });
});

describe("accountInitial", () => {
  it.each([
    ["山田 太郎", "taro@example.com", "山"],
    ["  alice  ", "alice@example.com", "a"],
    ["   ", "bob@example.com", "b"],
    [null, "  carol@example.com", "c"],
    [null, null, "?"],
    ["", "  ", "?"],
    [undefined, undefined, "?"],
    ["𠮷野", null, "𠮷"],
  ])("%j, %j", (name, email, initial) => {
    expect(accountInitial(name, email)).toBe(initial);
  });
});

describe("copilotInstallNotice", () => {
  it.each([
    ["installed", { tone: "ok", text: "GitHub Copilot の設定を入れました。開いている Copilot は、開き直すと記録されます" }],
    ["notAdmin", {
      tone: "error",
      text: "設定を入れられませんでした。管理者の名前とパスワードが要ります（入力が違う場合も入りません）。IT 管理者に入力してもらってください",
    }],
    ["cancelled", undefined],
    ["somethingElse", undefined],
    [null, undefined],
  ])("%j", (result, notice) => {
    expect(copilotInstallNotice(result)).toEqual(notice);
  });
});

describe("revertFailureNotice", () => {
  it.each([
    [[], undefined],
    [[{ tool: "codex", message: "EACCES" }], { tone: "error", text: "元に戻せなかった設定があります（codex）" }],
    [[{ tool: "codex", message: "a" }, { tool: "gemini-cli", message: "b" }],
      { tone: "error", text: "元に戻せなかった設定があります（codex・gemini-cli）" }],
  ])("%j", (failures, notice) => {
    expect(revertFailureNotice(failures)).toEqual(notice);
  });
});
