import type { ReactNode } from "react";

export type PushButtonTone = "default" | "primary" | "danger";

interface PushButtonProps {
  children: ReactNode;
  onClick?: () => void;
  type?: "button" | "submit";
  tone?: PushButtonTone;
  disabled?: boolean;
  className?: string;
}

export function PushButton({
  children,
  onClick,
  type = "button",
  tone = "default",
  disabled,
  className,
}: PushButtonProps) {
  const classes = `push-button push-button--${tone}${className ? ` ${className}` : ""}`;
  return (
    <button type={type} className={classes} onClick={onClick} disabled={disabled}>
      {children}
    </button>
  );
}
