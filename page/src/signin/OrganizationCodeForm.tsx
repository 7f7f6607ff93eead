import { useState, type FormEvent } from "react";
import type { CodeEntryState } from "../shell/panelState";
import { PushButton } from "../widgets/PushButton";
import { Spinner } from "../widgets/Spinner";
import { TextButton } from "../widgets/TextButton";

interface OrganizationCodeFormProps {
  codeEntry: CodeEntryState;
  onSubmit: (code: string) => void;
  onCancel?: () => void;
}

// The entered code goes to the agent exactly as typed: the agent trims, lower-cases and judges it.
export function OrganizationCodeForm({ codeEntry, onSubmit, onCancel }: OrganizationCodeFormProps) {
  const [code, setCode] = useState("");
  const checking = codeEntry.phase === "checking";
  const failed = codeEntry.phase === "failed";

  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (!checking) {
      onSubmit(code);
    }
  };

  return (
    <form className="code-form" noValidate onSubmit={submit}>
      <label className="code-form__label" htmlFor="organization-code">
        組織コード
      </label>
      <input
        id="organization-code"
        className="code-form__field"
        type="text"
        aria-label="組織コード"
        value={code}
        onChange={(event) => setCode(event.target.value)}
        maxLength={64}
        placeholder="acme"
        autoComplete="off"
        autoCapitalize="none"
        autoCorrect="off"
        spellCheck={false}
        disabled={checking}
        aria-describedby={failed ? "organization-code-help organization-code-error" : "organization-code-help"}
        aria-invalid={failed}
      />
      <p id="organization-code-help" className="code-form__help">
        管理者から届いた組織コードを入れてください（例: acme）
      </p>
      {failed && (
        <p id="organization-code-error" role="alert" className="code-form__error">
          {codeEntry.message}
        </p>
      )}
      <div className="code-form__actions">
        {checking && (
          <span role="status" className="status-line">
            <Spinner />
            確認しています
          </span>
        )}
        {onCancel && (
          <TextButton onClick={onCancel} disabled={checking}>
            やめる
          </TextButton>
        )}
        <PushButton tone="primary" type="submit" disabled={checking}>
          次へ
        </PushButton>
      </div>
    </form>
  );
}
