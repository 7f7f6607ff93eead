import type { ReactNode } from "react";

export function PanelCard({ children, className }: { children: ReactNode; className?: string }) {
  return <div className={`panel-card${className ? ` ${className}` : ""}`}>{children}</div>;
}

export function SectionHeading({ children }: { children: ReactNode }) {
  return <h2 className="section-heading">{children}</h2>;
}
