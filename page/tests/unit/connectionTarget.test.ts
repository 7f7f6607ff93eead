import { describe, expect, it } from "vitest";
import { connectResultMessage, formatConnectionTarget } from "../../src/signin/connectionTarget";

describe("formatConnectionTarget", () => {
  it.each([
    ["root path, no code", "https://acme.example/", null, "acme.example"],
    ["root path with a code", "https://acme.example/", "acme", "acme.example/t/acme"],
    ["/t/ path ending in a slash keeps its path", "https://m.example/t/acme/", "other", "m.example/t/acme"],
    ["path exactly /t with a code", "https://m.example/t", "acme", "m.example/t/acme"],
    ["path exactly /t without a code", "https://m.example/t", null, "m.example/t"],
    ["other path with a code drops the path", "https://m.example/portal/x", "acme", "m.example/t/acme"],
    ["other path without a code", "https://m.example/portal/x/", null, "m.example/portal/x"],
    ["only one trailing slash is removed", "https://m.example/a//", null, "m.example/a/"],
    ["empty code counts as none", "https://m.example/portal", "", "m.example/portal"],
    ["code not encoded", "https://m.example/", "a b", "m.example/t/a b"],
    ["non-default port shown", "https://m.example:8443/", null, "m.example:8443"],
    ["default port hidden", "https://m.example:443/t/acme", null, "m.example/t/acme"],
    ["scheme, user, query and fragment hidden", "https://u:p@M.Example/t/acme?x=1#f", null, "m.example/t/acme"],
    ["not a URL shown as stored", "not a url", "acme", "not a url"],
    ["empty text shown as stored", "", null, ""],
  ])("%s", (_name, url, code, line) => {
    expect(formatConnectionTarget(url, code)).toBe(line);
  });
});

describe("connectResultMessage", () => {
  it.each([
    ["connected", undefined],
    ["cancelled", undefined],
    ["notFound", "組織が見つかりません。組織コードを管理者に確認してください"],
    ["unreachable", "接続先を調べられませんでした。ネットワークを確認して、もう一度お試しください"],
    ["rateLimited", "試行が多すぎます。しばらく待ってからお試しください"],
    ["unavailable", "この端末の接続先は変えられません"],
    ["busy", "ほかの接続の確認が開いています。先にそちらを閉じてください"],
    ["somethingElse", undefined],
    ["hasOwnProperty", undefined],
    [undefined, undefined],
  ])("%s", (result, text) => {
    expect(connectResultMessage(result)).toBe(text);
  });
});
