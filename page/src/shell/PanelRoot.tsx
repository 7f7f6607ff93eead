import { useEffect, useState } from "react";
import { ignoreFailure, shellClient, trayClient } from "../api/clients";
import type { LaunchMode } from "../api/types";
import { isRecord } from "../api/records";
import { startAutoUpdate } from "../updater/autoUpdate";
import { OrganizationPanel } from "./OrganizationPanel";
import { PanelFrame } from "./PanelFrame";
import { PersonalUnsupportedScreen } from "./PersonalUnsupportedScreen";

const ORGANIZATION_MODE: LaunchMode = { mode: "tray" };

export function PanelRoot() {
  const [launchMode, setLaunchMode] = useState<LaunchMode | null>(null);

  useEffect(() => startAutoUpdate(() => undefined), []);

  useEffect(() => {
    trayClient.getLaunchMode().then(
      (answer) => setLaunchMode(isRecord(answer) ? answer : ORGANIZATION_MODE),
      () => setLaunchMode(ORGANIZATION_MODE),
    );
  }, []);

  return <PanelFrame>{renderMode(launchMode)}</PanelFrame>;
}

function renderMode(launchMode: LaunchMode | null) {
  if (launchMode === null) {
    return <div className="start-box" />;
  }
  if (launchMode.mode === "personalUnsupported") {
    const downloadUrl = launchMode.downloadUrl ?? "";
    return (
      <PersonalUnsupportedScreen
        onOpenDownload={() => ignoreFailure(shellClient.openExternal(downloadUrl))}
        onQuit={() => ignoreFailure(trayClient.quit())}
      />
    );
  }
  return <OrganizationPanel />;
}
