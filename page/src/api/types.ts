// The records that the agent's commands answer, with the members the page reads. Optional members
// follow the agent's JSON: some are written as null, others left out, so both shapes are allowed
// where the page has to tell them apart.

// "tray" in organisation mode, "personalUnsupported" with `downloadUrl` in personal mode; any other
// mode is drawn as organisation mode.
export interface LaunchMode {
  mode: "tray" | "personalUnsupported" | (string & {});
  downloadUrl?: string;
}

export interface OrganizationProfile {
  managerUrl: string;
  organizationSlug?: string;
  connectedAt: string;
}

export interface ProfileState {
  activeProfile: "organization" | null;
  organizationProfile: OrganizationProfile | null;
  hasCompletedInitialProfileSetup: boolean;
}

export interface UserProfile {
  name: string | null;
  email: string | null;
  preferredUsername: string | null;
  subject: string | null;
}

export interface DesktopSessionUser {
  id?: string;
  sub?: string;
  name?: string | null;
  email?: string | null;
  role?: string;
}

export interface DesktopSessionOrganization {
  id?: string;
  slug?: string | null;
  name?: string | null;
  logoUrl?: string | null;
}

export interface DesktopSession {
  user: DesktopSessionUser;
  organization: DesktopSessionOrganization;
}

export type ToolReportState =
  | "configured"
  | "reverted"
  | "overwritten"
  | "existingConfigDetected"
  | "writeFailed"
  | "notDetected"
  | "blockedByManagedSettings"
  | "userEdited"
  | "toolOutdated";

export interface ToolReport {
  state: ToolReportState | string;
  detail?: string | null;
  foreignEndpoint?: string;
  observedAt?: string;
}

export type DeviceSyncState =
  | "preparing"
  | "ready"
  | "signedOut"
  | "managerOutdated"
  | "revoked"
  | "error";

export interface DeviceSyncStatus {
  state: DeviceSyncState | string;
  detail?: string | null;
  organizationName?: string | null;
  tools?: Record<string, ToolReport>;
  lastCheckedAt?: string | null;
  preparing?: boolean;
  desktop?: { userCanQuit: boolean } | null;
}

export type SettingsStatus = "ok" | "mismatch" | "managed" | "missing";

export interface TrayToolRow {
  id: string;
  label: string;
  report: ToolReport | null;
  contentCapture?: boolean;
  profileNeeded?: boolean;
  policyCapturesPrompts?: boolean;
  settingsNeeded?: boolean;
  settings?: SettingsStatus | string;
  tokenMissing?: boolean;
  settingsBlocked?: string;
}

// "down": the MCP runtime's port refuses the AI tools' connections after a failure the agent could
// not recover from, until the agent starts again.
export type RuntimeState = "up" | "down";

export interface TrayStatus {
  tools: TrayToolRow[];
  userCanQuit: boolean;
  deviceLabel: string;
  sync: DeviceSyncStatus | null;
  runtime?: RuntimeState | string;
}

export interface ConnectTarget {
  managerUrl: string;
  organizationCode: string | null;
}

export interface ConnectionTargetStatus {
  canChangeTarget: boolean;
  rememberedTarget: ConnectTarget | null;
}

export type ConnectResultValue =
  | "connected"
  | "cancelled"
  | "notFound"
  | "rateLimited"
  | "unreachable"
  | "unavailable"
  | "busy";

export interface ConnectResult {
  result: ConnectResultValue | string;
}

export type CopilotInstallResult = "installed" | "cancelled" | "notAdmin";

export interface RevertFailure {
  tool: string;
  message: string;
}

export interface SignOutResult {
  revertFailures: RevertFailure[];
}

// What `get_metadata` tells the page about the running agent.
export interface AppInfo {
  version: string;
  isPackaged: boolean;
  autoUpdate: boolean;
}

// The updater's handle of an offered update.
export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

// A message of an update's download, in the order Started, Progress..., Finished.
export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };
