// Replaces the whole page by the failure's text. Nothing restores the previous content: the page
// is in an unknown state once an error escaped.
export function showFatalError(root: HTMLElement, value: unknown): void {
  const view = document.createElement("main");
  view.className = "fatal-error";
  view.textContent = String(value);
  root.replaceChildren(view);
}

export function installFatalErrorDisplay(root: HTMLElement): void {
  window.addEventListener("error", (event) => {
    showFatalError(root, event.error ?? event.message);
  });
  window.addEventListener("unhandledrejection", (event) => {
    showFatalError(root, event.reason);
  });
}
