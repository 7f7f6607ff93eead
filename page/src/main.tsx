import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { PanelRoot } from "./shell/PanelRoot";
import { installFatalErrorDisplay } from "./shell/fatalError";
import "./styles/panel.css";

const rootElement = document.getElementById("root");
if (!rootElement) {
  throw new Error("Failed to find the root element");
}
installFatalErrorDisplay(rootElement);
createRoot(rootElement).render(
  <StrictMode>
    <PanelRoot />
  </StrictMode>,
);
