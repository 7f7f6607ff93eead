import { useEffect, useRef, useState } from "react";
import { ignoreFailure, trayClient } from "../api/clients";
import { describeError } from "../api/errors";
import type { SignedInData } from "../shell/panelState";
import { SignedInView } from "./SignedInView";
import { SignOutConfirmScreen } from "./SignOutConfirmScreen";
import { copilotInstallNotice, revertFailureNotice, type Notice } from "./summary";

interface SignedInScreenProps {
  data: SignedInData;
  appVersion: string | null;
  onSignedOut: () => void;
}

function trimmedText(value: unknown): string | null {
  if (typeof value !== "string") {
    return null;
  }
  const trimmed = value.trim();
  return trimmed === "" ? null : trimmed;
}

// Only absent or null fall through to the next source: an empty text counts as a value.
function firstPresent(...values: unknown[]): string | null {
  for (const value of values) {
    if (value !== null && value !== undefined) {
      return String(value);
    }
  }
  return null;
}

export function SignedInScreen({ data, appVersion, onSignedOut }: SignedInScreenProps) {
  const mounted = useRef(true);
  const [isConfirmingSignOut, setIsConfirmingSignOut] = useState(false);
  const [isSigningOut, setIsSigningOut] = useState(false);
  const [errorMessage, setErrorMessage] = useState<string | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [isInstallingCoworkProfile, setIsInstallingCoworkProfile] = useState(false);
  const [isInstallingCopilotSettings, setIsInstallingCopilotSettings] = useState(false);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const { profile, status, account, session } = data;
  const organization = session?.organization;
  const organizationName = firstPresent(organization?.name, status?.sync?.organizationName) ?? "組織";
  const organizationLogoUrl = firstPresent(organization?.logoUrl);
  const organizationCode =
    trimmedText(profile?.organizationProfile?.organizationSlug) ?? trimmedText(organization?.slug);
  const accountName = firstPresent(account?.name, session?.user?.name);
  const accountEmail = firstPresent(account?.email, session?.user?.email);
  const deviceWord = status?.deviceLabel || "端末";

  const installCoworkProfile = async () => {
    setIsInstallingCoworkProfile(true);
    setNotice(null);
    try {
      await trayClient.installCoworkProfile();
    } catch (failure) {
      setNotice({ tone: "error", text: describeError(failure, "構成プロファイルを開けませんでした") });
    } finally {
      setIsInstallingCoworkProfile(false);
    }
  };

  const installCopilotSettings = async () => {
    setIsInstallingCopilotSettings(true);
    setNotice(null);
    try {
      const result = await trayClient.installCopilotSettings();
      setNotice(copilotInstallNotice(result) ?? null);
    } catch (failure) {
      setNotice({
        tone: "error",
        text: describeError(failure, "GitHub Copilot の設定を入れられませんでした"),
      });
    } finally {
      setIsInstallingCopilotSettings(false);
    }
  };

  const signOut = async () => {
    setIsSigningOut(true);
    setErrorMessage(null);
    try {
      const result = await trayClient.signOut();
      if (!mounted.current) {
        return;
      }
      setIsConfirmingSignOut(false);
      const failureNotice = revertFailureNotice(result?.revertFailures ?? []);
      if (failureNotice) {
        setNotice(failureNotice);
      }
      onSignedOut();
    } catch (failure) {
      setErrorMessage(describeError(failure, "サインアウトできませんでした"));
    } finally {
      setIsSigningOut(false);
    }
  };

  if (isConfirmingSignOut) {
    return (
      <SignOutConfirmScreen
        deviceLabel={deviceWord}
        isSigningOut={isSigningOut}
        errorMessage={errorMessage}
        onCancel={() => setIsConfirmingSignOut(false)}
        onConfirm={() => void signOut()}
      />
    );
  }
  return (
    <SignedInView
      organizationName={organizationName}
      organizationLogoUrl={organizationLogoUrl}
      organizationCode={organizationCode}
      status={status}
      accountName={accountName}
      accountEmail={accountEmail}
      notice={notice}
      isInstallingCoworkProfile={isInstallingCoworkProfile}
      isInstallingCopilotSettings={isInstallingCopilotSettings}
      appVersion={appVersion}
      onRequestSignOut={() => setIsConfirmingSignOut(true)}
      onOpenManager={() => ignoreFailure(trayClient.openManager())}
      onInstallCoworkProfile={() => void installCoworkProfile()}
      onInstallCopilotSettings={() => void installCopilotSettings()}
      onQuit={() => ignoreFailure(trayClient.quit())}
    />
  );
}
