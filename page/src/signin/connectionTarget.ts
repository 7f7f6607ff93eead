// The target line of the sign-in screen: host (with a non-default port) and path, or host, "/t/"
// and the organisation code when the path does not name one. A URL that does not parse is shown
// as stored.
export function formatConnectionTarget(
  managerUrl: string,
  organizationCode: string | null | undefined,
): string {
  let url: URL;
  try {
    url = new URL(managerUrl);
  } catch {
    return managerUrl;
  }
  const path = url.pathname.endsWith("/") ? url.pathname.slice(0, -1) : url.pathname;
  if (typeof organizationCode === "string" && organizationCode !== "" && !path.startsWith("/t/")) {
    return `${url.host}/t/${organizationCode}`;
  }
  return url.host + path;
}

const CONNECT_RESULT_MESSAGES: Readonly<Record<string, string>> = {
  notFound: "組織が見つかりません。組織コードを管理者に確認してください",
  unreachable: "接続先を調べられませんでした。ネットワークを確認して、もう一度お試しください",
  rateLimited: "試行が多すぎます。しばらく待ってからお試しください",
  unavailable: "この端末の接続先は変えられません",
  busy: "ほかの接続の確認が開いています。先にそちらを閉じてください",
};

export function connectResultMessage(result: unknown): string | undefined {
  return typeof result === "string" && Object.hasOwn(CONNECT_RESULT_MESSAGES, result)
    ? CONNECT_RESULT_MESSAGES[result]
    : undefined;
}
