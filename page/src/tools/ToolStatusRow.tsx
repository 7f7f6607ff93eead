import type { DeviceSyncStatus, TrayToolRow } from "../api/types";
import { Spinner } from "../widgets/Spinner";
import { TextButton } from "../widgets/TextButton";
import { copilotInstallHelp, toolLogo, toolRowBadge, type ToolRowTone } from "./toolRows";

const COWORK_INSTALL_HELP =
  "押すとシステム設定が開きます。「一般 › デバイス管理」（macOS 14 以前は「プライバシーとセキュリティ › プロファイル」）の「Nuvari: Claude Cowork の記録設定」を選び、「インストール」を押してください。承認すると、この行が方針どおりの表示に変わります";

interface ToolStatusRowProps {
  tool: TrayToolRow;
  sync: DeviceSyncStatus | null;
  deviceLabel: string | null | undefined;
  isInstallingCoworkProfile: boolean;
  onInstallCoworkProfile: () => void;
  isInstallingCopilotSettings: boolean;
  onInstallCopilotSettings: () => void;
}

export function StatusDot({ tone }: { tone: "ok" | "attention" | "neutral" }) {
  return <span className={`status-dot status-dot--${tone}`} aria-hidden="true" />;
}

function BadgeIcon({ tone }: { tone: ToolRowTone }) {
  return tone === "pending" ? <Spinner /> : <StatusDot tone={tone} />;
}

function InstallBlock({
  label,
  disabled,
  onInstall,
  help,
}: {
  label: string;
  disabled: boolean;
  onInstall: () => void;
  help: string;
}) {
  return (
    <div className="tool-row__install">
      <TextButton tone="link" ariaLabel={`${label}の設定を入れる`} disabled={disabled} onClick={onInstall}>
        設定を入れる
      </TextButton>
      <p className="tool-row__help">{help}</p>
    </div>
  );
}

export function ToolStatusRow({
  tool,
  sync,
  deviceLabel,
  isInstallingCoworkProfile,
  onInstallCoworkProfile,
  isInstallingCopilotSettings,
  onInstallCopilotSettings,
}: ToolStatusRowProps) {
  const badge = toolRowBadge(tool, sync);
  return (
    // The tool and the state of the report the row was drawn from, for whoever reads the page.
    <li className="tool-row" title={badge.title} data-tool-id={tool.id} data-report-state={tool.report?.state}>
      <img className="tool-row__logo" src={toolLogo(tool.id)} alt="" />
      <div className="tool-row__body">
        <div className="tool-row__line">
          <span className="tool-row__label" title={tool.label}>
            {tool.label}
          </span>
          <span className={`tool-badge tool-badge--${badge.tone === "attention" ? "attention" : "quiet"}`}>
            <BadgeIcon tone={badge.tone} />
            {badge.label}
          </span>
        </div>
        {badge.detail !== undefined && <p className="detail-line">{badge.detail}</p>}
        {badge.action === "installCoworkProfile" && (
          <InstallBlock
            label={tool.label}
            disabled={isInstallingCoworkProfile}
            onInstall={onInstallCoworkProfile}
            help={COWORK_INSTALL_HELP}
          />
        )}
        {badge.action === "installCopilotSettings" && (
          <InstallBlock
            label={tool.label}
            disabled={isInstallingCopilotSettings}
            onInstall={onInstallCopilotSettings}
            help={copilotInstallHelp(deviceLabel)}
          />
        )}
        {badge.note !== undefined && <p className="tool-row__note">{badge.note}</p>}
      </div>
    </li>
  );
}
