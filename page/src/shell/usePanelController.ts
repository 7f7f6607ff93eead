import { useEffect, useRef, useState } from "react";
import {
  appClient,
  authClient,
  connectionClient,
  profileClient,
  sessionClient,
  trayClient,
} from "../api/clients";
import { describeError } from "../api/errors";
import { isRecord } from "../api/records";
import type { ConnectionTargetStatus, ProfileState, TrayStatus } from "../api/types";
import { connectResultMessage } from "../signin/connectionTarget";
import {
  DEFAULT_TARGET_STATUS,
  type CodeEntryState,
  type PanelState,
  type SignInState,
} from "./panelState";

export interface PanelActions {
  refreshPanel(): Promise<void>;
  startSignIn(): Promise<void>;
  cancelSignIn(): Promise<void>;
  connectWithCode(code: string): Promise<void>;
  beginChangeTarget(): void;
  cancelChangeTarget(): void;
}

export interface PanelController {
  data: PanelState;
  appVersion: string | null;
  signIn: SignInState;
  connectionTarget: ConnectionTargetStatus;
  isChangingTarget: boolean;
  codeEntry: CodeEntryState;
  actions: PanelActions;
}

const SIGNED_OUT: PanelState = { phase: "signedOut" };
const IDLE = { phase: "idle" } as const;

function callbackErrorMessage(payload: unknown): string | undefined {
  return payload === null || payload === undefined ? undefined : String(payload);
}

// The state of organisation mode. It asks the agent again at start, on the agent's events and
// whenever the panel window gains focus; events carry no state of their own. Runs may overlap:
// the one that ends last decides, and nothing is written once the panel has gone away.
export function usePanelController(): PanelController {
  const live = useRef(false);
  const [panel, setPanel] = useState<PanelState>({ phase: "loading" });
  const [status, setStatus] = useState<TrayStatus | null>(null);
  const [appVersion, setAppVersion] = useState<string | null>(null);
  const [signIn, setSignIn] = useState<SignInState>(IDLE);
  const [connectionTarget, setConnectionTarget] = useState(DEFAULT_TARGET_STATUS);
  const [isChangingTarget, setIsChangingTarget] = useState(false);
  const [codeEntry, setCodeEntry] = useState<CodeEntryState>(IDLE);

  const buildOperations = () => {
    const whileLive = (write: () => void) => {
      if (live.current) {
        write();
      }
    };

    async function loadConnectionTarget(): Promise<void> {
      const answer = await connectionClient.getTargetStatus().catch(() => DEFAULT_TARGET_STATUS);
      const target = isRecord(answer) ? answer : DEFAULT_TARGET_STATUS;
      whileLive(() => setConnectionTarget(target));
    }

    async function verifySignedIn(): Promise<void> {
      const authenticated = await authClient.isAuthenticated().catch(() => true);
      if (authenticated !== false) {
        return;
      }
      await loadConnectionTarget();
      whileLive(() => setPanel(SIGNED_OUT));
    }

    async function refreshStatus(): Promise<void> {
      let answer: TrayStatus;
      try {
        answer = await trayClient.getStatus();
      } catch {
        return;
      }
      if (!isRecord(answer)) {
        return;
      }
      whileLive(() => setStatus(answer));
      if (answer.sync?.state === "signedOut") {
        await verifySignedIn();
      }
    }

    async function refreshPanel(): Promise<void> {
      let profile: ProfileState;
      let signedIn = false;
      try {
        profile = await profileClient.getState();
        if (!isRecord(profile)) {
          throw new Error("profile state is not a record");
        }
        if (profile.activeProfile === "organization") {
          signedIn = (await authClient.isAuthenticated()) === true;
        }
      } catch {
        whileLive(() => setPanel(SIGNED_OUT));
        return;
      }
      if (!signedIn) {
        await loadConnectionTarget();
        whileLive(() => setPanel(SIGNED_OUT));
        return;
      }
      const [account, session] = await Promise.all([
        authClient.getProfile().catch(() => null),
        sessionClient.get().catch(() => null),
      ]);
      void refreshStatus();
      whileLive(() => setPanel({ phase: "signedIn", profile, status: null, account, session }));
    }

    async function startSignIn(): Promise<void> {
      setSignIn({ phase: "waiting" });
      try {
        await authClient.login();
      } catch (failure) {
        setSignIn({
          phase: "failed",
          message: describeError(failure, "サインインを始められませんでした"),
        });
      }
    }

    async function cancelSignIn(): Promise<void> {
      await authClient.cancelLogin().catch(() => undefined);
      setSignIn(IDLE);
    }

    async function connectWithCode(code: string): Promise<void> {
      setCodeEntry({ phase: "checking" });
      let result: unknown;
      try {
        const answer = await connectionClient.connectWithOrganizationCode(code);
        result = isRecord(answer) ? answer.result : undefined;
      } catch (failure) {
        whileLive(() =>
          setCodeEntry({
            phase: "failed",
            message: describeError(failure, "接続先を調べられませんでした"),
          }),
        );
        return;
      }
      if (!live.current) {
        return;
      }
      if (result === "connected") {
        setCodeEntry(IDLE);
        setIsChangingTarget(false);
        await loadConnectionTarget();
        await startSignIn();
        return;
      }
      const message = connectResultMessage(result);
      setCodeEntry(message === undefined ? IDLE : { phase: "failed", message });
      if (result === "unavailable") {
        await loadConnectionTarget();
      }
    }

    function beginChangeTarget(): void {
      setCodeEntry(IDLE);
      setIsChangingTarget(true);
    }

    function cancelChangeTarget(): void {
      setCodeEntry(IDLE);
      setIsChangingTarget(false);
    }

    return {
      verifySignedIn,
      refreshStatus,
      actions: {
        refreshPanel,
        startSignIn,
        cancelSignIn,
        connectWithCode,
        beginChangeTarget,
        cancelChangeTarget,
      } satisfies PanelActions,
    };
  };
  // Built once per panel and kept in a ref: a memo may be dropped by React, which would re-run the
  // subscriptions and the refresh below.
  const operationsRef = useRef<ReturnType<typeof buildOperations> | null>(null);
  operationsRef.current ??= buildOperations();
  const operations = operationsRef.current;

  useEffect(() => {
    const { actions, verifySignedIn, refreshStatus } = operations;
    live.current = true;
    appClient.getVersion().then(
      (version) => {
        if (live.current) {
          setAppVersion(version);
        }
      },
      () => undefined,
    );
    void actions.refreshPanel();
    const unsubscribes = [
      authClient.onCallbackSuccess(() => {
        setSignIn(IDLE);
        void actions.refreshPanel();
      }),
      authClient.onCallbackError((payload) => {
        setSignIn({ phase: "failed", message: callbackErrorMessage(payload) });
      }),
      authClient.onSessionExpired(() => void actions.refreshPanel()),
      trayClient.onStateChanged(() => void refreshStatus()),
    ];
    const onFocus = () => {
      void verifySignedIn();
      void refreshStatus();
    };
    window.addEventListener("focus", onFocus);
    return () => {
      live.current = false;
      for (const unsubscribe of unsubscribes) {
        unsubscribe();
      }
      window.removeEventListener("focus", onFocus);
    };
  }, [operations]);

  const data: PanelState = panel.phase === "signedIn" ? { ...panel, status } : panel;
  return {
    data,
    appVersion,
    signIn,
    connectionTarget,
    isChangingTarget,
    codeEntry,
    actions: operations.actions,
  };
}
