import type {
  ConnectionTargetStatus,
  DesktopSession,
  ProfileState,
  TrayStatus,
  UserProfile,
} from "../api/types";

export interface SignedInData {
  phase: "signedIn";
  profile: ProfileState;
  status: TrayStatus | null;
  account: UserProfile | null;
  session: DesktopSession | null;
}

export type PanelState = { phase: "loading" } | { phase: "signedOut" } | SignedInData;

export type SignInState = { phase: "idle" } | { phase: "waiting" } | { phase: "failed"; message?: string };

export type CodeEntryState = { phase: "idle" } | { phase: "checking" } | { phase: "failed"; message: string };

export const DEFAULT_TARGET_STATUS: ConnectionTargetStatus = {
  canChangeTarget: false,
  rememberedTarget: null,
};
