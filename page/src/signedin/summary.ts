import type {
  CopilotInstallResult,
  DeviceSyncStatus,
  RevertFailure,
  RuntimeState,
  TrayToolRow,
} from "../api/types";
import { toolRowBadge } from "../tools/toolRows";

export type OverallKind = "attention" | "preparing" | "none" | "ok";

export interface OverallBadge {
  kind: OverallKind;
  label: string;
  detail?: string;
  // Shown beside whatever else the badge says: the MCP runtime is down.
  runtimeDetail?: string;
}

export interface Notice {
  tone: "ok" | "error";
  text: string;
}

// Sync states that need the user whatever the rows say, with the text shown when the agent gave
// no detail of its own.
const SYNC_ATTENTION_DEFAULTS: Readonly<Record<string, string>> = {
  managerOutdated: "管理画面の更新が必要です",
  revoked: "この端末は管理者が止めています",
  error: "管理画面と同期できていません",
  signedOut: "サインインし直してください",
};

const RUNTIME_DOWN_DETAIL = "AI ツールからの接続を受け付けていません。Nuvari を起動し直してください";

// The badge of the sync state and the rows, needing attention as well when the MCP runtime is down,
// which then shows beside them: a sync state or rows that need the user never hide it.
export function overallBadge(
  rows: readonly TrayToolRow[],
  sync: DeviceSyncStatus | null | undefined,
  runtime?: RuntimeState | string,
): OverallBadge {
  const badge = stateBadge(rows, sync);
  if (runtime !== "down") {
    return badge;
  }
  const label = badge.kind === "attention" ? badge.label : "要対応";
  return { ...badge, kind: "attention", label, runtimeDetail: RUNTIME_DOWN_DETAIL };
}

function stateBadge(rows: readonly TrayToolRow[], sync: DeviceSyncStatus | null | undefined): OverallBadge {
  const state = sync?.state;
  if (typeof state === "string" && Object.hasOwn(SYNC_ATTENTION_DEFAULTS, state)) {
    const detail = sync?.detail ?? SYNC_ATTENTION_DEFAULTS[state];
    return { kind: "attention", label: "要対応", detail };
  }
  const badges = rows.map((row) => toolRowBadge(row, sync));
  const attention = badges.filter((badge) => badge.tone === "attention").length;
  if (attention > 0) {
    return { kind: "attention", label: `要対応 ${attention}件` };
  }
  if (state === "preparing") {
    return { kind: "preparing", label: "準備中" };
  }
  if (rows.length === 0) {
    return { kind: "none", label: "記録するツールなし" };
  }
  if (badges.some((badge) => badge.tone === "pending")) {
    return { kind: "preparing", label: "準備中" };
  }
  return { kind: "ok", label: "正常" };
}

export function emptyToolsText(
  deviceLabel: string | null | undefined,
  sync: DeviceSyncStatus | null | undefined,
): string {
  if (sync?.state === "preparing") {
    return "AI ツールを確かめています";
  }
  return `この${deviceLabel || "端末"}に、記録できる AI ツールが見つかりません`;
}

export function firstCharacter(text: string): string {
  // Whole code points, so that a name beginning with a character outside the BMP stays intact.
  return Array.from(text)[0] ?? "";
}

export function accountInitial(
  name: string | null | undefined,
  email: string | null | undefined,
): string {
  const trimmedName = (name ?? "").trim();
  if (trimmedName !== "") {
    return firstCharacter(trimmedName);
  }
  const trimmedEmail = (email ?? "").trim();
  if (trimmedEmail !== "") {
    return firstCharacter(trimmedEmail);
  }
  return "?";
}

export function copilotInstallNotice(result: CopilotInstallResult | unknown): Notice | undefined {
  switch (result) {
    case "installed":
      return {
        tone: "ok",
        text: "GitHub Copilot の設定を入れました。開いている Copilot は、開き直すと記録されます",
      };
    case "notAdmin":
      return {
        tone: "error",
        text: "設定を入れられませんでした。管理者の名前とパスワードが要ります（入力が違う場合も入りません）。IT 管理者に入力してもらってください",
      };
    default:
      return undefined;
  }
}

export function revertFailureNotice(failures: readonly RevertFailure[]): Notice | undefined {
  if (failures.length === 0) {
    return undefined;
  }
  const tools = failures.map((failure) => failure.tool).join("\u30FB");
  return { tone: "error", text: `元に戻せなかった設定があります（${tools}）` };
}
