import type { ReactNode } from "react";

// The bar along the bottom of every screen, holding its right-hand actions.
export function FooterBar({ children, className }: { children: ReactNode; className?: string }) {
  return <div className={`footer-bar${className ? ` ${className}` : ""}`}>{children}</div>;
}
