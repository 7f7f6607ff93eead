import { describe, expect, it } from "vitest";
import type { DeviceSyncStatus, TrayToolRow } from "../../src/api/types";
import {
  copilotInstallHelp,
  copilotSettingsDetail,
  coworkCaptureDetail,
  orderToolRows,
  toolLogo,
  toolRowBadge,
} from "../../src/tools/toolRows";

const COWORK_NO_PROMPTS = "このままでは Cowork の本文が記録されません";
const COWORK_UNWANTED_PROMPTS = "このままでは、方針にない Cowork の本文が記録されます";
const COWORK_DIFFERENT = "Cowork で記録するツールの内容が、組織の方針と違います";
const COPILOT_MISMATCH =
  "GitHub Copilot の記録の設定が、組織の方針と違います。このままでは、方針どおりに記録されません";
const COPILOT_NO_USE = "このままでは GitHub Copilot の利用が記録されません";
const COPILOT_NO_USE_OR_PROMPTS = "このままでは GitHub Copilot の利用と本文が記録されません";
const BLOCKED =
  "Nuvari を .msi（Nuvari-windows-x64.msi）で入れ直してから、もう一度お試しください（いまの場所からは設定に書けません）";

function row(fields: Partial<TrayToolRow>): TrayToolRow {
  return { id: "codex", label: "Codex", report: null, ...fields };
}

function report(state: string, detail?: string) {
  return { state, ...(detail === undefined ? {} : { detail }), observedAt: "2026-01-01T00:00:00+00:00" };
}

const ready: DeviceSyncStatus = { state: "ready" };
const signedOut: DeviceSyncStatus = { state: "signedOut" };

describe("toolRowBadge", () => {
  it.each([
    ["1 profile needed", row({ profileNeeded: true, policyCapturesPrompts: true }), ready,
      { tone: "attention", label: "要対応", detail: COWORK_NO_PROMPTS, action: "installCoworkProfile" }],
    ["2 settings needed but blocked", row({ settingsNeeded: true, settings: "missing", settingsBlocked: BLOCKED }), ready,
      { tone: "attention", label: "要対応", detail: COPILOT_NO_USE_OR_PROMPTS, note: BLOCKED }],
    ["3 settings needed", row({ settingsNeeded: true, settings: "missing", policyCapturesPrompts: false }), ready,
      { tone: "attention", label: "要対応", detail: COPILOT_NO_USE, action: "installCopilotSettings" }],
    ["3 settings needed with an empty blocked text", row({ settingsNeeded: true, settingsBlocked: "" }), ready,
      { tone: "attention", label: "要対応", detail: COPILOT_NO_USE_OR_PROMPTS, action: "installCopilotSettings" }],
    ["4 token missing", row({ tokenMissing: true }), ready,
      { tone: "attention", label: "要対応", detail: "記録の設定を書き込めません。端末のトークンがありません" }],
    ["5 content captured", row({ contentCapture: true }), ready, { tone: "ok", label: "記録" }],
    ["6 content not captured", row({ contentCapture: false }), ready, { tone: "neutral", label: "本文なし" }],
    ["7 no report while signed out", row({ report: null }), signedOut,
      { tone: "neutral", label: "\u2014", title: "サインインし直すと確かめます" }],
    ["8 no report while ready", row({ report: null }), ready, { tone: "pending", label: "準備中" }],
    ["8 no report and no sync status", row({ report: null }), null, { tone: "pending", label: "準備中" }],
    ["9 write failed with detail", row({ report: report("writeFailed", "EACCES") }), ready,
      { tone: "attention", label: "要対応", detail: "記録の設定を書き込めません。EACCES" }],
    ["9 write failed with an empty detail", row({ report: report("writeFailed", "") }), ready,
      { tone: "attention", label: "要対応", detail: "記録の設定を書き込めません" }],
    ["9 write failed without detail", row({ report: report("writeFailed") }), ready,
      { tone: "attention", label: "要対応", detail: "記録の設定を書き込めません" }],
    ["9 existing config", row({ report: report("existingConfigDetected") }), ready,
      { tone: "attention", label: "要対応", detail: "ほかの送信先が設定されています" }],
    ["9 blocked by managed settings", row({ report: report("blockedByManagedSettings") }), ready,
      { tone: "attention", label: "要対応", detail: "管理設定のため書き込めません" }],
    ["9 user edited", row({ report: report("userEdited") }), ready,
      { tone: "attention", label: "要対応", detail: "記録の設定が書き換えられています" }],
    ["9 tool outdated", row({ report: report("toolOutdated") }), ready,
      { tone: "attention", label: "要対応", detail: "ツールの更新が必要です" }],
    ["10 configured", row({ report: report("configured") }), ready, { tone: "ok", label: "記録" }],
    ["10 overwritten", row({ report: report("overwritten") }), ready, { tone: "ok", label: "記録" }],
    ["11 reverted", row({ report: report("reverted") }), ready, { tone: "neutral", label: "元に戻しました" }],
    ["12 not detected", row({ report: report("notDetected") }), ready, { tone: "neutral", label: "見つかりません" }],
    ["12 unknown state", row({ report: report("somethingNew") }), ready, { tone: "neutral", label: "見つかりません" }],
    ["12 a state named like an object member", row({ report: report("toString") }), ready,
      { tone: "neutral", label: "見つかりません" }],
  ])("rule %s", (_name, tool, sync, expected) => {
    expect(toolRowBadge(tool, sync)).toEqual(expected);
  });

  it.each([
    ["profileNeeded over tokenMissing", row({ profileNeeded: true, tokenMissing: true }), "installCoworkProfile"],
    ["profileNeeded over settingsNeeded", row({ profileNeeded: true, settingsNeeded: true }), "installCoworkProfile"],
    ["settingsNeeded over tokenMissing", row({ settingsNeeded: true, tokenMissing: true }), "installCopilotSettings"],
  ])("precedence: %s", (_name, tool, action) => {
    expect(toolRowBadge(tool, ready).action).toBe(action);
  });

  it.each([
    ["tokenMissing over contentCapture", row({ tokenMissing: true, contentCapture: true }), "attention"],
    ["contentCapture over a missing report", row({ contentCapture: false, report: null }), "neutral"],
    ["contentCapture over an attention report", row({ contentCapture: true, report: report("writeFailed") }), "ok"],
    ["a truthy but non-boolean flag is not true", row({ profileNeeded: "true" as unknown as true }), "pending"],
  ])("precedence: %s", (_name, tool, tone) => {
    expect(toolRowBadge(tool, ready).tone).toBe(tone);
  });

  it("takes a mismatch detail and the blocked note together, without a button", () => {
    const badge = toolRowBadge(
      row({ settingsNeeded: true, settings: "mismatch", settingsBlocked: BLOCKED }),
      ready,
    );
    expect(badge).toEqual({ tone: "attention", label: "要対応", detail: COPILOT_MISMATCH, note: BLOCKED });
  });
});

describe("coworkCaptureDetail", () => {
  it.each([
    [{ policyCapturesPrompts: true, contentCapture: false }, COWORK_NO_PROMPTS],
    [{ policyCapturesPrompts: true }, COWORK_NO_PROMPTS],
    [{ policyCapturesPrompts: false, contentCapture: true }, COWORK_UNWANTED_PROMPTS],
    [{ policyCapturesPrompts: false, contentCapture: false }, COWORK_DIFFERENT],
    [{ policyCapturesPrompts: true, contentCapture: true }, COWORK_DIFFERENT],
    [{ contentCapture: true }, COWORK_DIFFERENT],
  ])("%j", (fields, text) => {
    expect(coworkCaptureDetail(row(fields))).toBe(text);
  });
});

describe("copilotSettingsDetail", () => {
  it.each([
    [{ settings: "mismatch", policyCapturesPrompts: false }, COPILOT_MISMATCH],
    [{ settings: "missing", policyCapturesPrompts: false }, COPILOT_NO_USE],
    [{ settings: "missing", policyCapturesPrompts: true }, COPILOT_NO_USE_OR_PROMPTS],
    [{ settings: "missing" }, COPILOT_NO_USE_OR_PROMPTS],
  ])("%j", (fields, text) => {
    expect(copilotSettingsDetail(row(fields))).toBe(text);
  });
});

describe("copilotInstallHelp", () => {
  it.each([
    ["PC", "押すと Windows の確認（ユーザーアカウント制御）が出ます。管理者の名前とパスワードを求められたら、IT 管理者に入力してもらってください"],
    ["端末", "押すとパネルは隠れ、管理者の名前とパスワードを求められます。入力できないときは、IT 管理者に入力してもらってください"],
    ["pc", "押すとパネルは隠れ、管理者の名前とパスワードを求められます。入力できないときは、IT 管理者に入力してもらってください"],
    [undefined, "押すとパネルは隠れ、管理者の名前とパスワードを求められます。入力できないときは、IT 管理者に入力してもらってください"],
  ])("%s", (label, text) => {
    expect(copilotInstallHelp(label)).toBe(text);
  });
});

describe("orderToolRows", () => {
  const ok = row({ id: "claude-code", report: report("configured") });
  const attentionA = row({ id: "codex", report: report("userEdited") });
  const pending = row({ id: "gemini-cli", report: null });
  const attentionB = row({ id: "copilot", tokenMissing: true });

  it.each([
    ["attention rows first, each group in its given order", [ok, attentionA, pending, attentionB],
      ["codex", "copilot", "claude-code", "gemini-cli"]],
    ["no attention rows keeps the order", [pending, ok], ["gemini-cli", "claude-code"]],
    ["only attention rows keeps the order", [attentionB, attentionA], ["copilot", "codex"]],
    ["no rows", [], []],
  ])("%s", (_name, rows, ids) => {
    expect(orderToolRows(rows).map((tool) => tool.id)).toEqual(ids);
  });

  it("leaves its input untouched", () => {
    const rows = [ok, attentionA];
    orderToolRows(rows);
    expect(rows).toEqual([ok, attentionA]);
  });
});

describe("toolLogo", () => {
  it.each([
    ["claude-code", "/logos/ai-clients/claude.svg"],
    ["cowork", "/logos/ai-clients/claude.svg"],
    ["codex", "/logos/ai-clients/codex-cli.svg"],
    ["gemini-cli", "/logos/ai-clients/gemini-cli.svg"],
    ["copilot", "/logos/ai-clients/github-copilot.svg"],
    ["cursor", undefined],
    ["constructor", undefined],
  ])("%s", (id, path) => {
    expect(toolLogo(id)).toBe(path);
  });
});
