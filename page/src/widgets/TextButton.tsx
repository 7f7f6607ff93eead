import type { ReactNode } from "react";

export type TextButtonTone = "muted" | "link" | "danger";

interface TextButtonProps {
  children: ReactNode;
  onClick?: () => void;
  tone?: TextButtonTone;
  ariaLabel?: string;
  disabled?: boolean;
}

export function TextButton({ children, onClick, tone = "muted", ariaLabel, disabled }: TextButtonProps) {
  return (
    <button
      type="button"
      className={`text-button text-button--${tone}`}
      onClick={onClick}
      aria-label={ariaLabel}
      disabled={disabled}
    >
      {children}
    </button>
  );
}
