import { PushButton } from "../widgets/PushButton";
import { PanelCard } from "./PanelCard";

interface SignOutConfirmScreenProps {
  deviceLabel: string;
  isSigningOut: boolean;
  errorMessage: string | null;
  onCancel: () => void;
  onConfirm: () => void;
}

export function SignOutConfirmScreen({
  deviceLabel,
  isSigningOut,
  errorMessage,
  onCancel,
  onConfirm,
}: SignOutConfirmScreenProps) {
  return (
    <div role="alertdialog" aria-labelledby="sign-out-title" aria-describedby="sign-out-effects">
      <div className="confirm-top-bar">
        <button type="button" className="back-button" aria-label="戻る" onClick={onCancel}>
          <svg
            className="back-button__chevron"
            width="14"
            height="14"
            viewBox="0 0 24 24"
            fill="none"
            stroke="currentColor"
            strokeWidth="2.4"
            strokeLinecap="round"
            strokeLinejoin="round"
            aria-hidden="true"
            focusable="false"
          >
            <path d="M15 6l-6 6 6 6" />
          </svg>
          戻る
        </button>
      </div>
      <PanelCard className="panel-card--padded">
        <h1 id="sign-out-title" className="confirm-title">
          サインアウトしますか
        </h1>
        <ul id="sign-out-effects" className="effect-list">
          <li className="effect-list__item">AI ツールに書き込んだ記録の設定を、元に戻します</li>
          <li className="effect-list__item">
            この {deviceLabel} のサインインを解きます。以後、記録は組織に届きません
          </li>
        </ul>
      </PanelCard>
      {errorMessage !== null && errorMessage !== "" && (
        <p role="alert" className="failure-line confirm-error">
          {errorMessage}
        </p>
      )}
      <div className="confirm-actions">
        <PushButton disabled={isSigningOut} onClick={onCancel}>
          取り消す
        </PushButton>
        <PushButton tone="danger" className="sign-out-button" disabled={isSigningOut} onClick={onConfirm}>
          {isSigningOut ? "サインアウト中…" : "サインアウト"}
        </PushButton>
      </div>
    </div>
  );
}
