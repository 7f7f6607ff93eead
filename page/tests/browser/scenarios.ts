import type { Handlers } from "./harness";

// Answers of an agent in a few well-known states. Tests start from one and replace the commands
// they are about.

export const AUTH_REQUIRED = "AUTH_REQUIRED: 認証セッションがありません。再ログインしてください。";

const OBSERVED_AT = "2026-03-01T09:00:00+00:00";

export function report(state: string, detail?: string) {
  return detail === undefined ? { state, observedAt: OBSERVED_AT } : { state, detail, observedAt: OBSERVED_AT };
}

export function syncStatus(state: string, fields: Record<string, unknown> = {}) {
  return {
    state,
    detail: null,
    organizationName: "株式会社アクメ",
    tools: {},
    lastCheckedAt: OBSERVED_AT,
    preparing: state === "preparing",
    desktop: { userCanQuit: true },
    ...fields,
  };
}

export function trayStatus(tools: unknown[], sync: unknown = syncStatus("ready"), fields: Record<string, unknown> = {}) {
  return { tools, userCanQuit: true, deviceLabel: "端末", sync, ...fields };
}

export const READY_TOOLS = [
  { id: "claude-code", label: "Claude Code", report: report("configured") },
  { id: "codex", label: "Codex", report: report("configured") },
  { id: "gemini-cli", label: "Gemini CLI", report: report("reverted") },
];

// The overview of the screenshots: one row of each kind, the attention rows given last.
export const MIXED_TOOLS = [
  { id: "claude-code", label: "Claude Code", report: report("configured") },
  { id: "codex", label: "Codex", report: report("writeFailed", "~/.codex/config.toml を書き込めません") },
  { id: "gemini-cli", label: "Gemini CLI", report: report("notDetected") },
  {
    id: "copilot",
    label: "GitHub Copilot",
    report: null,
    contentCapture: true,
    settingsNeeded: true,
    settings: "missing",
    policyCapturesPrompts: true,
  },
];

export const ORGANIZATION_PROFILE = {
  activeProfile: "organization",
  organizationProfile: {
    managerUrl: "https://acme.orgs.nuvari.test/t/acme",
    organizationSlug: "acme",
    connectedAt: OBSERVED_AT,
  },
  hasCompletedInitialProfileSetup: true,
};

export const NO_PROFILE = {
  activeProfile: null,
  organizationProfile: null,
  hasCompletedInitialProfileSetup: false,
};

export const SESSION = {
  user: { id: "u1", sub: "sub-1", name: "山田 花子", email: "hanako@acme.example", role: "member" },
  organization: { id: "o1", slug: "acme", name: "株式会社アクメ" },
  groups: [],
  orgUnits: [],
  permissions: [],
  features: {},
  policyVersion: 3,
};

export const USER_PROFILE = {
  name: "山田 花子",
  email: "hanako@acme.example",
  preferredUsername: "hanako",
  subject: "sub-1",
};

const common: Handlers = {
  tray_get_launch_mode: () => ({ mode: "tray" }),
  "plugin:app|version": () => "0.4.21",
  tray_set_panel_height: () => null,
  tray_hide_panel: () => null,
  tray_quit: () => null,
  open_external: () => null,
};

export function signedOutAgent(target: unknown = { canChangeTarget: true, rememberedTarget: null }): Handlers {
  return {
    ...common,
    get_profile_state: () => NO_PROFILE,
    auth_is_authenticated: () => false,
    connection_target_status: () => target,
    tray_get_status: () => trayStatus([], syncStatus("signedOut")),
    auth_login: () => "https://acme.orgs.nuvari.test/auth/desktop/start?state=s",
    auth_cancel_login: () => null,
  };
}

export function signedInAgent(status: unknown = trayStatus(READY_TOOLS)): Handlers {
  return {
    ...common,
    get_profile_state: () => ORGANIZATION_PROFILE,
    auth_is_authenticated: () => true,
    auth_get_profile: () => USER_PROFILE,
    desktop_session_get: () => SESSION,
    tray_get_status: () => status,
    connection_target_status: () => ({ canChangeTarget: false, rememberedTarget: null }),
    tray_open_manager: () => null,
    tray_sign_out: () => ({ revertFailures: [] }),
  };
}
