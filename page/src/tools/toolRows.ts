import type { DeviceSyncStatus, TrayToolRow } from "../api/types";

export type ToolRowTone = "ok" | "attention" | "neutral" | "pending";
export type ToolRowAction = "installCoworkProfile" | "installCopilotSettings";

export interface ToolRowBadge {
  tone: ToolRowTone;
  label: string;
  detail?: string;
  note?: string;
  action?: ToolRowAction;
  title?: string;
}

const ATTENTION_LABEL = "要対応";

const ATTENTION_STATE_TEXTS: Readonly<Record<string, string>> = {
  writeFailed: "記録の設定を書き込めません",
  existingConfigDetected: "ほかの送信先が設定されています",
  blockedByManagedSettings: "管理設定のため書き込めません",
  userEdited: "記録の設定が書き換えられています",
  toolOutdated: "ツールの更新が必要です",
};

function attentionStateText(state: unknown): string | undefined {
  return typeof state === "string" && Object.hasOwn(ATTENTION_STATE_TEXTS, state)
    ? ATTENTION_STATE_TEXTS[state]
    : undefined;
}

export function coworkCaptureDetail(row: TrayToolRow): string {
  if (row.policyCapturesPrompts === true && row.contentCapture !== true) {
    return "このままでは Cowork の本文が記録されません";
  }
  if (row.policyCapturesPrompts === false && row.contentCapture === true) {
    return "このままでは、方針にない Cowork の本文が記録されます";
  }
  return "Cowork で記録するツールの内容が、組織の方針と違います";
}

export function copilotSettingsDetail(row: TrayToolRow): string {
  if (row.settings === "mismatch") {
    return "GitHub Copilot の記録の設定が、組織の方針と違います。このままでは、方針どおりに記録されません";
  }
  if (row.policyCapturesPrompts === false) {
    return "このままでは GitHub Copilot の利用が記録されません";
  }
  return "このままでは GitHub Copilot の利用と本文が記録されません";
}

export function copilotInstallHelp(deviceLabel: string | null | undefined): string {
  return deviceLabel === "PC"
    ? "押すと Windows の確認（ユーザーアカウント制御）が出ます。管理者の名前とパスワードを求められたら、IT 管理者に入力してもらってください"
    : "押すとパネルは隠れ、管理者の名前とパスワードを求められます。入力できないときは、IT 管理者に入力してもらってください";
}

// The badge of one row; the first rule that holds decides.
export function toolRowBadge(
  row: TrayToolRow,
  sync: DeviceSyncStatus | null | undefined,
): ToolRowBadge {
  if (row.profileNeeded === true) {
    return {
      tone: "attention",
      label: ATTENTION_LABEL,
      detail: coworkCaptureDetail(row),
      action: "installCoworkProfile",
    };
  }
  if (row.settingsNeeded === true) {
    if (typeof row.settingsBlocked === "string" && row.settingsBlocked !== "") {
      return {
        tone: "attention",
        label: ATTENTION_LABEL,
        detail: copilotSettingsDetail(row),
        note: row.settingsBlocked,
      };
    }
    return {
      tone: "attention",
      label: ATTENTION_LABEL,
      detail: copilotSettingsDetail(row),
      action: "installCopilotSettings",
    };
  }
  if (row.tokenMissing === true) {
    return {
      tone: "attention",
      label: ATTENTION_LABEL,
      detail: `${ATTENTION_STATE_TEXTS.writeFailed}。端末のトークンがありません`,
    };
  }
  if (Object.hasOwn(row, "contentCapture")) {
    return row.contentCapture === true
      ? { tone: "ok", label: "記録" }
      : { tone: "neutral", label: "本文なし" };
  }
  const report = row.report;
  if (report === null || report === undefined) {
    if (sync?.state === "signedOut") {
      return { tone: "neutral", label: "\u2014", title: "サインインし直すと確かめます" };
    }
    return { tone: "pending", label: "準備中" };
  }
  const stateText = attentionStateText(report.state);
  if (stateText !== undefined) {
    const detail =
      typeof report.detail === "string" && report.detail !== ""
        ? `${stateText}。${report.detail}`
        : stateText;
    return { tone: "attention", label: ATTENTION_LABEL, detail };
  }
  switch (report.state) {
    case "configured":
    case "overwritten":
      return { tone: "ok", label: "記録" };
    case "reverted":
      return { tone: "neutral", label: "元に戻しました" };
    default:
      return { tone: "neutral", label: "見つかりません" };
  }
}

// Rows that need the user come first; the order within each group is kept.
export function orderToolRows(rows: readonly TrayToolRow[]): TrayToolRow[] {
  const needsUser = (row: TrayToolRow) => toolRowBadge(row, null).tone === "attention";
  return [...rows.filter(needsUser), ...rows.filter((row) => !needsUser(row))];
}

export const TOOL_LOGOS: Readonly<Record<string, string>> = {
  "claude-code": "/logos/ai-clients/claude.svg",
  cowork: "/logos/ai-clients/claude.svg",
  codex: "/logos/ai-clients/codex-cli.svg",
  "gemini-cli": "/logos/ai-clients/gemini-cli.svg",
  copilot: "/logos/ai-clients/github-copilot.svg",
};

export function toolLogo(id: string): string | undefined {
  return Object.hasOwn(TOOL_LOGOS, id) ? TOOL_LOGOS[id] : undefined;
}
