import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  AgentFailure,
  deferred,
  launchBrowser,
  openPanel,
  screenshot,
  textOf,
  type Browser,
  type Handlers,
  type Panel,
} from "./harness";
import { AUTH_REQUIRED, signedInAgent, signedOutAgent } from "./scenarios";

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

const HEADING = "組織のアカウントでサインイン";
const REMEMBERED = { managerUrl: "https://acme.orgs.nuvari.test/", organizationCode: "acme" };

async function openSignIn(handlers: Handlers, colorScheme: "light" | "dark" = "light"): Promise<Panel> {
  const panel = await openPanel(browser, handlers, { colorScheme });
  await panel.page.getByRole("heading", { name: HEADING }).waitFor();
  // The screen is settled once the connection target has been asked for and answered.
  await panel.agent.waitForCall("connection_target_status");
  await panel.page.waitForFunction(() => document.querySelector("[role=dialog]") !== null);
  return panel;
}

interface Offered {
  form: boolean;
  stopChange: boolean;
  target: string | null;
  signIn: boolean;
  changeTarget: boolean;
  cancelSignIn: boolean;
  quit: boolean;
}

// What the sign-in screen offers below its texts.
async function offered(page: Page): Promise<Offered> {
  const count = (locator: ReturnType<Page["locator"]>) => locator.count();
  const target = page.locator(".target-line");
  return {
    form: (await count(page.getByRole("textbox", { name: "組織コード" }))) === 1,
    stopChange: (await count(page.getByRole("button", { name: "やめる" }))) === 1,
    target: (await count(target)) === 1 ? await target.textContent() : null,
    signIn: (await count(page.getByRole("button", { name: "ブラウザでサインイン" }))) === 1,
    changeTarget: (await count(page.getByRole("button", { name: "組織コードを変える" }))) === 1,
    cancelSignIn: (await count(page.getByRole("button", { name: "取り消す" }))) === 1,
    quit: (await count(page.getByRole("button", { name: "終了" }))) === 1,
  };
}

const NOTHING: Offered = {
  form: false,
  stopChange: false,
  target: null,
  signIn: false,
  changeTarget: false,
  cancelSignIn: false,
  quit: true,
};

describe("sign-in matrix", () => {
  const cases: [string, unknown, (panel: Panel) => Promise<void>, Partial<Offered>][] = [
    ["may change, nothing remembered", { canChangeTarget: true, rememberedTarget: null }, async () => {},
      { form: true }],
    ["may change, remembered, not changing", { canChangeTarget: true, rememberedTarget: REMEMBERED }, async () => {},
      { target: "接続先: acme.orgs.nuvari.test/t/acme", signIn: true, changeTarget: true }],
    ["may change, remembered, changing", { canChangeTarget: true, rememberedTarget: REMEMBERED },
      (panel) => panel.page.getByRole("button", { name: "組織コードを変える" }).click(),
      { form: true, stopChange: true }],
    ["fixed target, remembered", { canChangeTarget: false, rememberedTarget: REMEMBERED }, async () => {},
      { target: "接続先: acme.orgs.nuvari.test/t/acme", signIn: true }],
    ["fixed target, nothing remembered", { canChangeTarget: false, rememberedTarget: null }, async () => {},
      { signIn: true }],
    ["a change flag that is text counts as fixed", { canChangeTarget: "true", rememberedTarget: null }, async () => {},
      { signIn: true }],
    ["a status without members counts as fixed", {}, async () => {}, { signIn: true }],
    ["failed with nothing remembered keeps the form", { canChangeTarget: true, rememberedTarget: null },
      async (panel) => {
        await panel.agent.emit("auth-callback-error", "認証がタイムアウトしました");
        await panel.page.getByRole("alert").waitFor();
      },
      { form: true }],
    ["failed with a fixed target offers the sign-in again", { canChangeTarget: false, rememberedTarget: REMEMBERED },
      async (panel) => {
        await panel.agent.emit("auth-callback-error", "認証がタイムアウトしました");
        await panel.page.getByRole("alert").waitFor();
      },
      { target: "接続先: acme.orgs.nuvari.test/t/acme", signIn: true }],
  ];

  it.each(cases)("%s", async (_name, target, reach, expected) => {
    const panel = await openSignIn(signedOutAgent(target));
    await reach(panel);
    expect(await offered(panel.page)).toEqual({ ...NOTHING, ...expected });
  });

  it("a failed target request offers only the browser sign-in", async () => {
    const panel = await openSignIn({
      ...signedOutAgent(),
      connection_target_status: () => {
        throw new AgentFailure("database is locked");
      },
    });
    expect(await offered(panel.page)).toEqual({ ...NOTHING, signIn: true });
  });

  it.each([
    ["nothing remembered", { canChangeTarget: true, rememberedTarget: null }],
    ["remembered and changing", { canChangeTarget: true, rememberedTarget: REMEMBERED }],
  ])("waiting shows only the cancel button: %s", async (_name, target) => {
    const login = deferred();
    const panel = await openSignIn({ ...signedOutAgent(target), auth_login: () => login.promise });
    if (target.rememberedTarget === null) {
      // Only a connected code leads on to the browser from here.
      await submitCode(panel, "acme", { result: "connected" });
    } else {
      await panel.page.getByRole("button", { name: "組織コードを変える" }).click();
      await panel.page.getByRole("button", { name: "やめる" }).waitFor();
      await panel.page.getByRole("button", { name: "やめる" }).click();
      await panel.page.getByRole("button", { name: "ブラウザでサインイン" }).click();
    }
    await panel.page.getByRole("status").filter({ hasText: "ブラウザでサインインを続けてください" }).waitFor();
    expect(await offered(panel.page)).toEqual({ ...NOTHING, cancelSignIn: true });
    login.resolve("https://acme.orgs.nuvari.test/auth/desktop/start");
  });

  it("a failed sign-in shows the alert above what the idle phase offers", async () => {
    const panel = await openSignIn({
      ...signedOutAgent({ canChangeTarget: true, rememberedTarget: REMEMBERED }),
      auth_login: () => {
        throw new AgentFailure("管理サーバーのURLはhttps://で指定してください");
      },
    });
    await panel.page.getByRole("button", { name: "ブラウザでサインイン" }).click();
    expect(await textOf(panel.page.getByRole("alert"))).toBe("管理サーバーのURLはhttps://で指定してください");
    expect(await offered(panel.page)).toEqual({
      ...NOTHING,
      target: "接続先: acme.orgs.nuvari.test/t/acme",
      signIn: true,
      changeTarget: true,
    });
    expect(panel.agent.count("open_external")).toBe(0);
  });

  it("shows an unparsable manager URL as stored", async () => {
    const panel = await openSignIn(
      signedOutAgent({ canChangeTarget: false, rememberedTarget: { managerUrl: "acme の管理", organizationCode: null } }),
    );
    expect((await offered(panel.page)).target).toBe("接続先: acme の管理");
    expect(await panel.page.locator(".target-line").getAttribute("title")).toBe("接続先: acme の管理");
  });

  it("quits from the footer and stays put when the agent refuses", async () => {
    const panel = await openSignIn({
      ...signedOutAgent(),
      tray_quit: () => {
        throw new AgentFailure("組織の設定で、Nuvari を終了できません");
      },
    });
    await panel.page.getByRole("button", { name: "終了" }).click();
    await panel.agent.waitForCall("tray_quit");
    expect(await offered(panel.page)).toEqual({ ...NOTHING, form: true });
    expect(await panel.page.getByRole("alert").count()).toBe(0);
  });
});

async function submitCode(panel: Panel, code: string, answer: unknown) {
  const from = panel.agent.count("connect_with_organization_code");
  panel.agent.answer({ connect_with_organization_code: () => answer });
  await panel.page.getByRole("textbox", { name: "組織コード" }).fill(code);
  await panel.page.getByRole("button", { name: "次へ" }).click();
  return panel.agent.waitForCall("connect_with_organization_code", from);
}

describe("organisation code", () => {
  it.each([
    ["notFound", "組織が見つかりません。組織コードを管理者に確認してください"],
    ["unreachable", "接続先を調べられませんでした。ネットワークを確認して、もう一度お試しください"],
    ["rateLimited", "試行が多すぎます。しばらく待ってからお試しください"],
    ["busy", "ほかの接続の確認が開いています。先にそちらを閉じてください"],
  ])("%s shows its text under the help, bound to the field", async (result, text) => {
    const panel = await openSignIn(signedOutAgent());
    await submitCode(panel, "acme", { result });
    const field = panel.page.getByRole("textbox", { name: "組織コード" });
    expect(await textOf(panel.page.locator("#organization-code-error[role=alert]"))).toBe(text);
    expect(await field.getAttribute("aria-invalid")).toBe("true");
    expect(await field.getAttribute("aria-describedby")).toBe("organization-code-help organization-code-error");
    expect(await field.inputValue()).toBe("acme");
    expect(panel.agent.count("auth_login")).toBe(0);
  });

  it("keeps a failure while the code is edited and clears it at the next submission", async () => {
    const second = deferred();
    const panel = await openSignIn(signedOutAgent());
    await submitCode(panel, "acme", { result: "notFound" });
    const field = panel.page.getByRole("textbox", { name: "組織コード" });
    await field.fill("acme-2");
    expect(await panel.page.locator("#organization-code-error").count()).toBe(1);

    panel.agent.answer({ connect_with_organization_code: () => second.promise });
    await panel.page.getByRole("button", { name: "次へ" }).click();
    await panel.page.getByRole("status").filter({ hasText: "確認しています" }).waitFor();
    expect(await panel.page.locator("#organization-code-error").count()).toBe(0);
    expect(await field.getAttribute("aria-invalid")).toBe("false");
    expect(await field.getAttribute("aria-describedby")).toBe("organization-code-help");
    second.resolve({ result: "cancelled" });
    await panel.page.getByRole("status").filter({ hasText: "確認しています" }).waitFor({ state: "detached" });
  });

  it("sends the code exactly as typed, an empty field as an empty text, and takes no 65th character", async () => {
    const panel = await openSignIn(signedOutAgent());
    expect((await submitCode(panel, "  ACME ", { result: "cancelled" })).args).toEqual({ code: "  ACME " });
    await panel.page.getByRole("button", { name: "次へ" }).waitFor();
    expect((await submitCode(panel, "", { result: "cancelled" })).args).toEqual({ code: "" });
    const field = panel.page.getByRole("textbox", { name: "組織コード" });
    await field.fill("");
    await field.pressSequentially("a".repeat(70));
    expect(await field.inputValue()).toBe("a".repeat(64));
    expect(await field.getAttribute("placeholder")).toBe("acme");
  });

  it("disables the form while checking and ignores another submission", async () => {
    const answer = deferred();
    const panel = await openSignIn(signedOutAgent({ canChangeTarget: true, rememberedTarget: REMEMBERED }));
    await panel.page.getByRole("button", { name: "組織コードを変える" }).click();
    await submitCode(panel, "acme", answer.promise);
    await panel.page.getByRole("status").filter({ hasText: "確認しています" }).waitFor();
    expect(await panel.page.getByRole("textbox", { name: "組織コード" }).isDisabled()).toBe(true);
    expect(await panel.page.getByRole("button", { name: "やめる" }).isDisabled()).toBe(true);
    expect(await panel.page.getByRole("button", { name: "次へ" }).isDisabled()).toBe(true);
    await panel.page.locator("form").evaluate((form: HTMLFormElement) => form.requestSubmit());
    expect(panel.agent.count("connect_with_organization_code")).toBe(1);
    answer.resolve({ result: "notFound" });
    await panel.page.locator("#organization-code-error").waitFor();
    expect(await panel.page.getByRole("textbox", { name: "組織コード" }).isDisabled()).toBe(false);
  });

  it("cancelled returns the form to idle with its text", async () => {
    const panel = await openSignIn(signedOutAgent());
    await submitCode(panel, "acme", { result: "cancelled" });
    await panel.page.getByRole("button", { name: "次へ" }).waitFor();
    await panel.page.waitForFunction(() => !document.querySelector("input")?.disabled);
    expect(await panel.page.getByRole("alert").count()).toBe(0);
    expect(await panel.page.getByRole("textbox", { name: "組織コード" }).inputValue()).toBe("acme");
  });

  it("an answer outside the known results returns the form to idle", async () => {
    const panel = await openSignIn(signedOutAgent());
    await submitCode(panel, "acme", { result: "somethingNew" });
    await panel.page.waitForFunction(() => !document.querySelector("input")?.disabled);
    expect(await panel.page.getByRole("alert").count()).toBe(0);
  });

  it("a failing lookup shows the agent's text", async () => {
    const panel = await openSignIn({
      ...signedOutAgent(),
      connect_with_organization_code: () => {
        throw new AgentFailure("接続先の確認を開けませんでした");
      },
    });
    await panel.page.getByRole("textbox", { name: "組織コード" }).fill("acme");
    await panel.page.getByRole("button", { name: "次へ" }).click();
    expect(await textOf(panel.page.locator("#organization-code-error"))).toBe("接続先の確認を開けませんでした");
  });

  it("unavailable shows its text, reloads the target, and gives way to the sign-in block", async () => {
    const panel = await openSignIn(signedOutAgent());
    panel.agent.answer({
      connection_target_status: () => ({ canChangeTarget: false, rememberedTarget: REMEMBERED }),
    });
    const before = panel.agent.count("connection_target_status");
    const reloaded = panel.agent.waitForCall("connection_target_status", before);
    await submitCode(panel, "acme", { result: "unavailable" });
    await reloaded;
    await panel.page.getByRole("button", { name: "ブラウザでサインイン" }).waitFor();
    expect(await offered(panel.page)).toEqual({
      ...NOTHING,
      target: "接続先: acme.orgs.nuvari.test/t/acme",
      signIn: true,
    });
  });

  it("unavailable keeps the text while the reloaded target still allows a change", async () => {
    const panel = await openSignIn(signedOutAgent());
    const reloaded = panel.agent.waitForCall("connection_target_status", 1);
    await submitCode(panel, "acme", { result: "unavailable" });
    await reloaded;
    expect(await textOf(panel.page.locator("#organization-code-error"))).toBe("この端末の接続先は変えられません");
  });

  it("connected reloads the target, then starts the browser sign-in at once", async () => {
    const panel = await openSignIn(signedOutAgent());
    panel.agent.answer({
      connection_target_status: () => ({ canChangeTarget: true, rememberedTarget: REMEMBERED }),
    });
    await submitCode(panel, "acme", { result: "connected" });
    const opened = await panel.agent.waitForCall("open_external");
    expect(opened.args).toEqual({ url: "https://acme.orgs.nuvari.test/auth/desktop/start?state=s" });
    const order = panel.agent.calls
      .map((call) => call.cmd)
      .filter((cmd) => ["connect_with_organization_code", "connection_target_status", "auth_login", "open_external"].includes(cmd));
    expect(order).toEqual([
      "connection_target_status",
      "connect_with_organization_code",
      "connection_target_status",
      "auth_login",
      "open_external",
    ]);
    await panel.page.getByText("ブラウザでサインインを続けてください").waitFor();
    await panel.page.getByRole("button", { name: "取り消す" }).click();
    await panel.page.getByRole("button", { name: "ブラウザでサインイン" }).waitFor();
    // The change is over: the remembered target shows with the link to change it again.
    expect(await offered(panel.page)).toEqual({
      ...NOTHING,
      target: "接続先: acme.orgs.nuvari.test/t/acme",
      signIn: true,
      changeTarget: true,
    });
  });

  it("leaving a change and starting another shows an empty form", async () => {
    const panel = await openSignIn(signedOutAgent({ canChangeTarget: true, rememberedTarget: REMEMBERED }));
    await panel.page.getByRole("button", { name: "組織コードを変える" }).click();
    await submitCode(panel, "nope", { result: "notFound" });
    await panel.page.locator("#organization-code-error").waitFor();
    await panel.page.getByRole("button", { name: "やめる" }).click();
    await panel.page.getByRole("button", { name: "組織コードを変える" }).click();
    expect(await panel.page.getByRole("textbox", { name: "組織コード" }).inputValue()).toBe("");
    expect(await panel.page.getByRole("alert").count()).toBe(0);
  });

  it.each(["light", "dark"] as const)("screenshot: a code error (%s)", async (colorScheme) => {
    const panel = await openSignIn(signedOutAgent(), colorScheme);
    await submitCode(panel, "acme-labs", { result: "notFound" });
    await panel.page.locator("#organization-code-error").waitFor();
    await screenshot(panel, `sign-in-code-error-${colorScheme}`);
    expect(await panel.cspViolations()).toEqual([]);
  });
});

describe("browser sign-in", () => {
  it("waits before the agent answers, opens the browser, and cancels only after the agent confirmed", async () => {
    const login = deferred();
    const cancel = deferred();
    const panel = await openSignIn({
      ...signedOutAgent({ canChangeTarget: false, rememberedTarget: REMEMBERED }),
      auth_login: () => login.promise,
      auth_cancel_login: () => cancel.promise,
    });
    await panel.page.getByRole("button", { name: "ブラウザでサインイン" }).click();
    await panel.page.getByRole("status").filter({ hasText: "ブラウザでサインインを続けてください" }).waitFor();
    expect(panel.agent.count("open_external")).toBe(0);

    login.resolve("https://acme.orgs.nuvari.test/auth/desktop/start?state=abc");
    expect((await panel.agent.waitForCall("open_external")).args).toEqual({
      url: "https://acme.orgs.nuvari.test/auth/desktop/start?state=abc",
    });

    await panel.page.getByRole("button", { name: "取り消す" }).click();
    await panel.agent.waitForCall("auth_cancel_login");
    expect(await panel.page.getByText("ブラウザでサインインを続けてください").isVisible()).toBe(true);
    cancel.resolve(null);
    await panel.page.getByRole("button", { name: "ブラウザでサインイン" }).waitFor();
    expect(await panel.page.getByRole("alert").count()).toBe(0);

    // The agent reports the cancelled wait afterwards: the idle screen becomes the failed one.
    await panel.agent.emit("auth-callback-error", "認証がキャンセルされました");
    expect(await textOf(panel.page.getByRole("alert"))).toBe("認証がキャンセルされました");
  });

  it("returns to idle even when cancelling fails", async () => {
    const panel = await openSignIn({
      ...signedOutAgent({ canChangeTarget: false, rememberedTarget: REMEMBERED }),
      auth_cancel_login: () => {
        throw new AgentFailure("auth state lock poisoned");
      },
    });
    await panel.page.getByRole("button", { name: "ブラウザでサインイン" }).click();
    await panel.page.getByRole("button", { name: "取り消す" }).click();
    await panel.page.getByRole("button", { name: "ブラウザでサインイン" }).waitFor();
    expect(await panel.page.getByRole("alert").count()).toBe(0);
  });

  it("shows the browser failure when opening the address fails", async () => {
    const panel = await openSignIn({
      ...signedOutAgent({ canChangeTarget: false, rememberedTarget: null }),
      open_external: () => {
        throw new AgentFailure("http または https のURLのみ開けます");
      },
    });
    await panel.page.getByRole("button", { name: "ブラウザでサインイン" }).click();
    expect(await textOf(panel.page.getByRole("alert"))).toBe("http または https のURLのみ開けます");
  });

  it.each([
    ["with its message", "認証がタイムアウトしました", "認証がタイムアウトしました"],
    ["without a payload", undefined, "サインインを完了できませんでした。もう一度サインインしてください"],
    ["as text, never as markup", "<b>太字</b>", "<b>太字</b>"],
  ])("a callback error %s", async (_name, payload, text) => {
    const panel = await openSignIn(signedOutAgent({ canChangeTarget: false, rememberedTarget: REMEMBERED }));
    await panel.page.getByRole("button", { name: "ブラウザでサインイン" }).click();
    await panel.agent.waitForCall("open_external");
    await panel.agent.emit("auth-callback-error", payload);
    expect(await textOf(panel.page.getByRole("alert"))).toBe(text);
    expect(await panel.page.locator("[role=alert] b").count()).toBe(0);
    await panel.page.getByRole("button", { name: "ブラウザでサインイン" }).waitFor();
  });

  it("a callback success goes back to idle and shows the signed-in panel", async () => {
    const panel = await openSignIn(signedOutAgent({ canChangeTarget: false, rememberedTarget: REMEMBERED }));
    await panel.page.getByRole("button", { name: "ブラウザでサインイン" }).click();
    await panel.agent.waitForCall("open_external");
    panel.agent.answer(signedInAgent());
    await panel.agent.emit("auth-callback-success");
    await panel.page.getByRole("heading", { name: "AI ツール" }).waitFor();
    expect(await textOf(panel.page.locator(".org-name"))).toBe("株式会社アクメ");
  });

  it("a callback error that arrives while signed in shows when the sign-in screen returns", async () => {
    const panel = await openPanel(browser, signedInAgent());
    await panel.page.getByRole("heading", { name: "AI ツール" }).waitFor();
    await panel.agent.waitForCall("plugin:event|listen", 3);
    await panel.agent.emit("auth-callback-error", "認証がキャンセルされました");
    expect(await panel.page.getByRole("alert").count()).toBe(0);
    panel.agent.answer(signedOutAgent({ canChangeTarget: false, rememberedTarget: REMEMBERED }));
    await panel.agent.emit("auth-session-expired", "認証セッションの有効期限が切れました。再度ログインしてください。");
    await panel.page.getByRole("heading", { name: HEADING }).waitFor();
    expect(await textOf(panel.page.getByRole("alert"))).toBe("認証がキャンセルされました");
  });
});

describe("refresh", () => {
  it("on focus while signed out: asks again and shows a target that changed meanwhile", async () => {
    const panel = await openSignIn(signedOutAgent());
    panel.agent.answer({
      connection_target_status: () => ({ canChangeTarget: true, rememberedTarget: REMEMBERED }),
    });
    const authenticated = panel.agent.count("auth_is_authenticated");
    const status = panel.agent.count("tray_get_status");
    await panel.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await panel.agent.waitForCall("auth_is_authenticated", authenticated);
    await panel.agent.waitForCall("tray_get_status", status);
    await panel.page.locator(".target-line").waitFor();
    expect((await offered(panel.page)).target).toBe("接続先: acme.orgs.nuvari.test/t/acme");
  });

  it("on focus while signed in: a lost sign-in leads to the sign-in screen", async () => {
    const panel = await openPanel(browser, signedInAgent());
    await panel.page.getByRole("heading", { name: "AI ツール" }).waitFor();
    panel.agent.answer({
      auth_is_authenticated: () => false,
      connection_target_status: () => ({ canChangeTarget: false, rememberedTarget: REMEMBERED }),
    });
    await panel.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await panel.page.getByRole("heading", { name: HEADING }).waitFor();
    expect((await offered(panel.page)).target).toBe("接続先: acme.orgs.nuvari.test/t/acme");
  });

  it("on focus: a failing sign-in check changes nothing", async () => {
    const panel = await openPanel(browser, signedInAgent());
    await panel.page.getByRole("heading", { name: "AI ツール" }).waitFor();
    const from = panel.agent.count("auth_is_authenticated");
    panel.agent.answer({
      auth_is_authenticated: () => {
        throw new AgentFailure("認証サーバーに接続できませんでした: timeout");
      },
    });
    await panel.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await panel.agent.waitForCall("auth_is_authenticated", from);
    await panel.agent.waitForCall("tray_get_status", 1);
    expect(await panel.page.getByRole("heading", { name: "AI ツール" }).isVisible()).toBe(true);
  });

  it("on tray-state-changed: asks for the status again and shows it", async () => {
    const panel = await openPanel(browser, signedInAgent());
    await panel.page.getByText("正常").waitFor();
    await panel.agent.waitForCall("plugin:event|listen", 3);
    panel.agent.answer({
      tray_get_status: () => ({
        tools: [{ id: "codex", label: "Codex", report: { state: "userEdited", observedAt: "x" } }],
        userCanQuit: true,
        deviceLabel: "端末",
        sync: { state: "ready", detail: null, organizationName: null, tools: {}, lastCheckedAt: null },
      }),
    });
    await panel.agent.emit("tray-state-changed");
    await panel.page.getByText("要対応 1件").waitFor();
    expect(panel.agent.count("auth_is_authenticated")).toBe(1);
  });

  it("a status that says signed out checks the sign-in, and leaves only when it is gone", async () => {
    let checks = 0;
    const panel = await openPanel(browser, {
      ...signedInAgent(),
      tray_get_status: () => ({ tools: [], userCanQuit: true, deviceLabel: "端末", sync: { state: "signedOut" } }),
      // Signed in for the first check, gone by the check that the status starts.
      auth_is_authenticated: () => ++checks === 1,
    });
    await panel.page.getByRole("heading", { name: HEADING }).waitFor();
    expect(panel.agent.count("auth_is_authenticated")).toBe(2);
    const order = panel.agent.calls.map((call) => call.cmd);
    expect(order.lastIndexOf("connection_target_status")).toBeGreaterThan(order.lastIndexOf("auth_is_authenticated"));
  });

  it("a status with no sync state checks nothing", async () => {
    const panel = await openPanel(browser, {
      ...signedInAgent(),
      tray_get_status: () => ({ tools: [], userCanQuit: true, deviceLabel: "端末", sync: null }),
    });
    await panel.page.getByText("記録するツールなし").waitFor();
    expect(panel.agent.count("auth_is_authenticated")).toBe(1);
  });

  it.each([
    ["a profile that is not the organisation", { activeProfile: null, organizationProfile: null, hasCompletedInitialProfileSetup: false }, 0, 1],
    ["a failing profile request", null, 0, 0],
  ])("%s: signed out without asking the sign-in", async (_name, profile, authCalls, targetCalls) => {
    const panel = await openPanel(browser, {
      ...signedOutAgent(),
      get_profile_state: () => {
        if (profile === null) {
          throw new AgentFailure("database is locked");
        }
        return profile;
      },
    });
    await panel.page.getByRole("heading", { name: HEADING }).waitFor();
    expect(panel.agent.count("auth_is_authenticated")).toBe(authCalls);
    expect(panel.agent.count("connection_target_status")).toBe(targetCalls);
    if (targetCalls === 0) {
      expect(await offered(panel.page)).toEqual({ ...NOTHING, signIn: true });
    }
  });

  it("an account request that needs a new sign-in still shows the signed-in panel", async () => {
    const panel = await openPanel(browser, {
      ...signedInAgent(),
      auth_get_profile: () => {
        throw new AgentFailure(AUTH_REQUIRED);
      },
      desktop_session_get: () => {
        throw new AgentFailure("管理サーバーへのリクエストに失敗しました（502）");
      },
    });
    await panel.page.getByRole("heading", { name: "AI ツール" }).waitFor();
    expect(await textOf(panel.page.locator(".account-line"))).toBe("サインイン中");
    expect(await textOf(panel.page.locator(".account-avatar"))).toBe("?");
    expect(await textOf(panel.page.locator(".org-name"))).toBe("株式会社アクメ");
  });
});
