import type { TrayStatus } from "../api/types";
import { StatusDot, ToolStatusRow } from "../tools/ToolStatusRow";
import { orderToolRows } from "../tools/toolRows";
import { FooterBar } from "../widgets/FooterBar";
import { ProductMark } from "../widgets/ProductMark";
import { Spinner } from "../widgets/Spinner";
import { TextButton } from "../widgets/TextButton";
import { PanelCard, SectionHeading } from "./PanelCard";
import {
  accountInitial,
  emptyToolsText,
  firstCharacter,
  overallBadge,
  type Notice,
  type OverallKind,
} from "./summary";

export interface SignedInViewProps {
  organizationName: string;
  organizationLogoUrl: string | null;
  organizationCode: string | null;
  status: TrayStatus | null;
  accountName: string | null;
  accountEmail: string | null;
  notice: Notice | null;
  isInstallingCoworkProfile: boolean;
  isInstallingCopilotSettings: boolean;
  appVersion: string | null;
  onRequestSignOut: () => void;
  onOpenManager: () => void;
  onInstallCoworkProfile: () => void;
  onInstallCopilotSettings: () => void;
  onQuit: () => void;
}

function isText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

function OverallIcon({ kind }: { kind: OverallKind }) {
  switch (kind) {
    case "preparing":
      return <Spinner />;
    case "ok":
      return <StatusDot tone="ok" />;
    case "attention":
      return <StatusDot tone="attention" />;
    case "none":
      return <StatusDot tone="neutral" />;
  }
}

function quitHint(): string {
  return navigator.userAgent.includes("Mac") ? "⌘Q" : "Ctrl+Q";
}

export function SignedInView(props: SignedInViewProps) {
  const { status, organizationName, organizationCode, accountName, accountEmail, notice } = props;
  const sync = status?.sync ?? null;
  const rows = orderToolRows(status?.tools ?? []);
  const badge = overallBadge(rows, sync, status?.runtime);
  const accountLine = accountName ?? accountEmail ?? "サインイン中";
  const accountTitle = accountName ?? accountEmail ?? undefined;

  return (
    <div role="dialog" aria-label="Nuvari">
      <header className="org-header">
        <div className="org-logo">
          {isText(props.organizationLogoUrl) ? (
            <img className="org-logo__image" src={props.organizationLogoUrl} alt={`${organizationName}のロゴ`} />
          ) : (
            <span className="org-logo__initial" aria-hidden="true">
              {firstCharacter(organizationName)}
            </span>
          )}
          <span className="org-logo__mark" aria-hidden="true">
            <ProductMark size={12} />
          </span>
        </div>
        <div className="org-header__text" role={badge.kind === "attention" ? "alert" : "status"}>
          <p className="org-name" title={organizationName}>
            {organizationName}
          </p>
          {organizationCode !== null && (
            <p className="org-code" title={`組織コード: ${organizationCode}`}>
              {organizationCode}
            </p>
          )}
          <p className={`overall-badge overall-badge--${badge.kind}`}>
            <OverallIcon kind={badge.kind} />
            {badge.label}
          </p>
          {badge.kind === "attention" && isText(badge.detail) && (
            <p className="detail-line overall-detail">{badge.detail}</p>
          )}
          {isText(badge.runtimeDetail) && (
            <p className="detail-line overall-detail overall-detail--runtime">{badge.runtimeDetail}</p>
          )}
        </div>
      </header>

      <SectionHeading>AI ツール</SectionHeading>
      <PanelCard>
        {rows.length === 0 ? (
          <p className="empty-tools">{emptyToolsText(status?.deviceLabel, sync)}</p>
        ) : (
          <ul className="tool-list" aria-label="AI ツールごとの状態">
            {rows.map((row) => (
              <ToolStatusRow
                key={row.id}
                tool={row}
                sync={sync}
                deviceLabel={status?.deviceLabel}
                isInstallingCoworkProfile={props.isInstallingCoworkProfile}
                onInstallCoworkProfile={props.onInstallCoworkProfile}
                isInstallingCopilotSettings={props.isInstallingCopilotSettings}
                onInstallCopilotSettings={props.onInstallCopilotSettings}
              />
            ))}
          </ul>
        )}
      </PanelCard>
      {badge.kind === "preparing" && rows.length > 0 && (
        <p className="reopen-hint">開いている AI ツールは、開き直すと反映されます</p>
      )}

      <SectionHeading>アカウント</SectionHeading>
      <PanelCard>
        <div className="account-row">
          <span className="account-avatar" aria-hidden="true">
            {accountInitial(accountName, accountEmail)}
          </span>
          <div className="account-text">
            <p className="account-line" title={accountTitle}>
              {accountLine}
            </p>
            {isText(accountName) && isText(accountEmail) && (
              <p className="account-email" title={accountEmail}>
                {accountEmail}
              </p>
            )}
          </div>
          <TextButton tone="danger" onClick={props.onRequestSignOut}>
            サインアウト
          </TextButton>
        </div>
      </PanelCard>

      {notice && (
        <p role={notice.tone === "error" ? "alert" : "status"} className={`notice notice--${notice.tone}`}>
          {notice.text}
        </p>
      )}

      <FooterBar className="footer-bar--signed-in">
        <TextButton tone="link" ariaLabel="管理画面を開く（ブラウザ）" onClick={props.onOpenManager}>
          管理画面 ↗
        </TextButton>
        <span className="footer-spacer" />
        {isText(props.appVersion) && <span className="app-version">v{props.appVersion}</span>}
        {status?.userCanQuit !== false && (
          <TextButton onClick={props.onQuit}>
            終了
            <span className="quit-hint">{quitHint()}</span>
          </TextButton>
        )}
      </FooterBar>
    </div>
  );
}
