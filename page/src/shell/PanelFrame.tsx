import { useEffect, useRef, type ReactNode } from "react";
import { ignoreFailure, trayClient } from "../api/clients";

const DARK_QUERY = "(prefers-color-scheme: dark)";

// The panel's outer block. It reports its height so that the agent sizes the window to the page,
// hides the panel on Escape and switches the dark scheme with the system's.
export function PanelFrame({ children }: { children: ReactNode }) {
  const frame = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const element = frame.current;
    if (!element) {
      return undefined;
    }
    // The observer's first notice carries the size at the first draw.
    const observer = new ResizeObserver((entries) => {
      const entry = entries[entries.length - 1];
      const height = entry.borderBoxSize?.[0]?.blockSize ?? element.getBoundingClientRect().height;
      ignoreFailure(trayClient.setPanelHeight(Math.ceil(height)));
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        ignoreFailure(trayClient.hidePanel());
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);

  useEffect(() => {
    const query = window.matchMedia(DARK_QUERY);
    const apply = () => document.documentElement.classList.toggle("dark", query.matches);
    apply();
    query.addEventListener("change", apply);
    return () => query.removeEventListener("change", apply);
  }, []);

  return (
    <div ref={frame} className="panel-frame">
      {children}
    </div>
  );
}
