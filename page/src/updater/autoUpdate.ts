// The page's automatic updater. PanelRoot starts it once when the page comes up, in both launch
// modes, and stops it when the page goes away. Checking, downloading and installing through the
// framework's updater are added here with the updater; until then the page starts no update run.

export type AutoUpdateListener = (state: unknown) => void;

export function startAutoUpdate(_onState: AutoUpdateListener): () => void {
  return () => undefined;
}
