// The page's only road to the agent: one method per command or event. No method catches a failure;
// the callers decide what a failure means.
import { invoke, withChannel } from "../bridge/bridge";
import { invokeWithAuthCheck } from "./errors";
import { subscribeEvent } from "./events";
import type {
  AppInfo,
  ConnectionTargetStatus,
  ConnectResult,
  CopilotInstallResult,
  DesktopSession,
  DownloadEvent,
  LaunchMode,
  ProfileState,
  SignOutResult,
  TrayStatus,
  UpdateHandle,
  UserProfile,
} from "./types";

export const authClient = {
  getProfile: () => invokeWithAuthCheck<UserProfile>("auth_get_profile"),
  isAuthenticated: () => invoke<boolean>("auth_is_authenticated"),
  async login(): Promise<void> {
    const url = await invoke<string>("auth_login");
    await invoke<null>("open_external", { url });
  },
  cancelLogin: () => invoke<null>("auth_cancel_login"),
  onCallbackSuccess: (handler: () => void) => subscribeEvent<void>("auth-callback-success", handler),
  onCallbackError: (handler: (message: unknown) => void) =>
    subscribeEvent<unknown>("auth-callback-error", handler),
  onSessionExpired: (handler: () => void) => subscribeEvent<unknown>("auth-session-expired", handler),
};

export const connectionClient = {
  getTargetStatus: () => invoke<ConnectionTargetStatus>("connection_target_status"),
  connectWithOrganizationCode: (code: string) =>
    invoke<ConnectResult>("connect_with_organization_code", { code }),
};

export const sessionClient = {
  get: () => invoke<DesktopSession>("desktop_session_get"),
};

export const profileClient = {
  getState: () => invoke<ProfileState>("get_profile_state"),
};

export const shellClient = {
  openExternal: (url: string) => invoke<null>("open_external", { url }),
};

export const appClient = {
  getVersion: () => invoke<string>("plugin:app|version"),
};

export const updaterClient = {
  getMetadata: () => invoke<AppInfo>("get_metadata"),
  // true: the installation may begin and sign-in is held off until it ends or is aborted.
  beginInstall: () => invoke<boolean>("update_install_begin"),
  abortInstall: () => invoke<unknown>("update_install_abort"),
  check: (headers: [string, string][]) => invoke<UpdateHandle | null>("plugin:updater|check", { headers }),
  download: (rid: number, onEvent: (event: DownloadEvent) => void) =>
    withChannel(
      (message) => onEvent(message as DownloadEvent),
      (channel) => invoke<number>("plugin:updater|download", { rid, onEvent: channel }),
    ),
  install: (updateRid: number, bytesRid: number) =>
    invoke<null>("plugin:updater|install", { updateRid, bytesRid }),
  restart: () => invoke<null>("plugin:process|restart"),
};

export const trayClient = {
  getLaunchMode: () => invoke<LaunchMode>("tray_get_launch_mode"),
  getStatus: () => invoke<TrayStatus>("tray_get_status"),
  setPanelHeight: (height: number) => invoke<null>("tray_set_panel_height", { height }),
  hidePanel: () => invoke<null>("tray_hide_panel"),
  quit: () => invoke<null>("tray_quit"),
  openManager: () => invoke<null>("tray_open_manager"),
  installCoworkProfile: () => invoke<unknown>("tray_install_cowork_profile"),
  installCopilotSettings: () => invoke<CopilotInstallResult>("tray_install_copilot_settings"),
  signOut: () => invoke<SignOutResult>("tray_sign_out"),
  onStateChanged: (handler: () => void) => subscribeEvent<unknown>("tray-state-changed", handler),
};

// Several actions ignore a failure of the agent by design (quitting when refused, hiding, opening
// the manager page); this marks those places.
export function ignoreFailure(request: Promise<unknown>): void {
  request.catch(() => undefined);
}
