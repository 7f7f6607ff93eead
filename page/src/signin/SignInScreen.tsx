import type { ConnectionTargetStatus } from "../api/types";
import type { CodeEntryState, SignInState } from "../shell/panelState";
import { FooterBar } from "../widgets/FooterBar";
import { ProductMark } from "../widgets/ProductMark";
import { PushButton } from "../widgets/PushButton";
import { Spinner } from "../widgets/Spinner";
import { TextButton } from "../widgets/TextButton";
import { formatConnectionTarget } from "./connectionTarget";
import { OrganizationCodeForm } from "./OrganizationCodeForm";

const SIGN_IN_FAILED_FALLBACK = "サインインを完了できませんでした。もう一度サインインしてください";

interface SignInScreenProps {
  phase: SignInState["phase"];
  message?: string | null;
  userCanQuit: boolean;
  connectionTarget: ConnectionTargetStatus;
  isChangingTarget?: boolean;
  onChangeTarget?: () => void;
  onCancelChangeTarget: () => void;
  codeEntry?: CodeEntryState;
  onSubmitCode?: (code: string) => void;
  onSignIn: () => void;
  onCancel: () => void;
  onQuit: () => void;
}

export function SignInScreen({
  phase,
  message,
  userCanQuit,
  connectionTarget,
  isChangingTarget = false,
  onChangeTarget,
  onCancelChangeTarget,
  codeEntry = { phase: "idle" },
  onSubmitCode,
  onSignIn,
  onCancel,
  onQuit,
}: SignInScreenProps) {
  const waiting = phase === "waiting";
  const remembered = connectionTarget.rememberedTarget ?? null;
  const mayChangeTarget = connectionTarget.canChangeTarget === true && onSubmitCode !== undefined && !waiting;
  const showCodeForm = mayChangeTarget && (remembered === null || isChangingTarget);
  const targetLine =
    remembered === null ? undefined : formatConnectionTarget(remembered.managerUrl, remembered.organizationCode);

  return (
    <div role="dialog" aria-label="Nuvari">
      <div className="screen-intro">
        <span className="faded-mark">
          <ProductMark size={36} />
        </span>
        <h1 className="screen-title">組織のアカウントでサインイン</h1>
        {waiting ? (
          <p role="status" className="status-line sign-in-status">
            <Spinner />
            ブラウザでサインインを続けてください
          </p>
        ) : (
          <p className="screen-explanation sign-in-explanation">
            サインインすると、AI ツールの記録の設定をこの端末に書き込みます
          </p>
        )}
        {phase === "failed" && (
          <p role="alert" className="failure-line sign-in-failure">
            {message ?? SIGN_IN_FAILED_FALLBACK}
          </p>
        )}
        {showCodeForm && onSubmitCode ? (
          <OrganizationCodeForm
            codeEntry={codeEntry}
            onSubmit={onSubmitCode}
            onCancel={remembered === null ? undefined : onCancelChangeTarget}
          />
        ) : (
          <div className="sign-in-block">
            {targetLine !== undefined && !waiting && (
              <p className="target-line" title={`接続先: ${targetLine}`}>
                接続先: {targetLine}
              </p>
            )}
            {waiting ? (
              <PushButton onClick={onCancel}>取り消す</PushButton>
            ) : (
              <PushButton tone="primary" onClick={onSignIn}>
                ブラウザでサインイン
              </PushButton>
            )}
            {mayChangeTarget && onChangeTarget && (
              <TextButton onClick={onChangeTarget}>組織コードを変える</TextButton>
            )}
          </div>
        )}
      </div>
      {userCanQuit && (
        <FooterBar>
          <TextButton onClick={onQuit}>終了</TextButton>
        </FooterBar>
      )}
    </div>
  );
}
