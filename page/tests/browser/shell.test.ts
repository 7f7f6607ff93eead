import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AgentFailure, deferred, launchBrowser, openPanel, screenshot, textOf, type Browser } from "./harness";
import { signedInAgent, signedOutAgent } from "./scenarios";

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

describe("start", () => {
  it("shows the empty start box, reports 132 first, then the loading box until the state is known", async () => {
    const launchMode = deferred();
    const profile = deferred();
    const panel = await openPanel(browser, {
      ...signedOutAgent(),
      tray_get_launch_mode: () => launchMode.promise,
      get_profile_state: () => profile.promise,
    });
    const first = await panel.agent.waitForCall("tray_set_panel_height");
    expect(first.args).toEqual({ height: 132 });
    expect(await panel.page.locator(".panel-frame > *").count()).toBe(1);
    expect(await panel.page.getByRole("status").count()).toBe(0);

    launchMode.resolve({ mode: "tray" });
    const loading = panel.page.getByRole("status", { name: "読み込み中" });
    await loading.waitFor();
    expect(panel.agent.callsOf("tray_set_panel_height").map((call) => call.args.height)).toEqual([132]);

    profile.resolve({ activeProfile: null, organizationProfile: null, hasCompletedInitialProfileSetup: false });
    await panel.page.getByRole("heading", { name: "組織のアカウントでサインイン" }).waitFor();
    await loading.waitFor({ state: "detached" });
    const next = await panel.agent.waitForCall("tray_set_panel_height", 1);
    expect(next.args.height).toBeGreaterThan(132);
    expect(Number.isInteger(next.args.height)).toBe(true);
    expect(await panel.cspViolations()).toEqual([]);
    expect(panel.agent.protocolErrors).toEqual([]);
  });

  it("reports the frame height rounded up to a whole pixel", async () => {
    const panel = await openPanel(browser, signedOutAgent());
    await panel.page.getByRole("heading", { name: "組織のアカウントでサインイン" }).waitFor();
    const from = panel.agent.count("tray_set_panel_height");
    // A content box of 228.2 px plus the frame's 6 px padding above and below.
    await panel.page.evaluate(() => {
      const frame = document.querySelector(".panel-frame") as HTMLElement;
      const box = document.createElement("div");
      box.className = "start-box";
      frame.replaceChildren(box);
      document.adoptedStyleSheets = [new CSSStyleSheet()];
      document.adoptedStyleSheets[0].replaceSync(".start-box { height: 228.2px !important }");
    });
    const report = await panel.agent.waitForCall("tray_set_panel_height", from);
    expect(report.args).toEqual({ height: 241 });
  });

  it.each([
    ["the launch mode fails", () => {
      throw new AgentFailure("boom");
    }],
    ["the mode is unknown", () => ({ mode: "somethingElse" })],
  ])("shows the organisation panel when %s", async (_name, launchMode) => {
    const panel = await openPanel(browser, { ...signedOutAgent(), tray_get_launch_mode: launchMode });
    await panel.page.getByRole("heading", { name: "組織のアカウントでサインイン" }).waitFor();
    expect(panel.agent.count("tray_get_launch_mode")).toBe(1);
  });

  it("listens to the four agent events, in order", async () => {
    const panel = await openPanel(browser, signedOutAgent());
    await panel.page.getByRole("heading", { name: "組織のアカウントでサインイン" }).waitFor();
    await panel.agent.waitForCall("plugin:event|listen", 3);
    expect(panel.agent.callsOf("plugin:event|listen").map((call) => call.args.event)).toEqual([
      "auth-callback-success",
      "auth-callback-error",
      "auth-session-expired",
      "tray-state-changed",
    ]);
    for (const call of panel.agent.callsOf("plugin:event|listen")) {
      expect(Object.keys(call.args).sort()).toEqual(["event", "handler"]);
      expect(Number.isInteger(call.args.handler)).toBe(true);
    }
  });
});

describe("fatal view", () => {
  it("replaces the page with the text of an error when listening fails", async () => {
    const panel = await openPanel(browser, {
      ...signedOutAgent(),
      "plugin:event|listen": () => {
        throw new AgentFailure("Command plugin:event|listen not allowed by ACL");
      },
    });
    const fatal = panel.page.locator("main.fatal-error");
    expect(await textOf(fatal)).toBe("Command plugin:event|listen not allowed by ACL");
    expect(await panel.page.locator(".panel-frame").count()).toBe(0);
    const look = await fatal.evaluate((element) => {
      const style = getComputedStyle(element);
      return [style.whiteSpace, style.padding, style.fontSize, style.color, style.fontFamily.split(",")[0]];
    });
    expect(look).toEqual(["pre-wrap", "16px", "12px", "rgb(196, 48, 43)", "ui-monospace"]);
  });

  it("shows an error object as its name, a colon and its message", async () => {
    const panel = await openPanel(browser, signedOutAgent());
    await panel.page.getByRole("heading", { name: "組織のアカウントでサインイン" }).waitFor();
    await panel.page.evaluate(() => {
      void Promise.reject(new TypeError("bad thing"));
    });
    expect(await textOf(panel.page.locator("main.fatal-error"))).toBe("TypeError: bad thing");
  });
});

describe("personal mode", () => {
  const personal = () => ({
    tray_get_launch_mode: () => ({ mode: "personalUnsupported", downloadUrl: "https://nuvari.example/download" }),
    tray_set_panel_height: () => null,
    tray_quit: () => null,
    open_external: () => null,
  });

  it.each(["light", "dark"] as const)("shows the notice with download and quit (%s)", async (colorScheme) => {
    const panel = await openPanel(browser, personal(), { colorScheme });
    const dialog = panel.page.getByRole("alertdialog", { name: "この版は個人向けには対応していません" });
    await dialog.waitFor();
    expect(await dialog.getAttribute("aria-describedby")).toBe("personal-body");
    expect(await textOf(panel.page.locator("#personal-body"))).toBe(
      "この版は組織向けです。個人で使うときは、前の版を入れ直してください。これまでの記録はそのまま残っています",
    );
    await screenshot(panel, `personal-notice-${colorScheme}`);

    await panel.page.getByRole("button", { name: "前の版を入手する ↗" }).click();
    expect((await panel.agent.waitForCall("open_external")).args).toEqual({ url: "https://nuvari.example/download" });
    await panel.page.getByRole("button", { name: "終了" }).click();
    await panel.agent.waitForCall("tray_quit");

    // Personal mode offers no hide command: Escape is sent and refused, and nothing is shown.
    await panel.page.keyboard.press("Escape");
    await panel.agent.waitForCall("tray_hide_panel");
    expect(await dialog.isVisible()).toBe(true);
    expect(panel.agent.count("get_profile_state")).toBe(0);
    expect(panel.agent.count("plugin:event|listen")).toBe(0);
    expect(panel.pageErrors).toEqual([]);
    expect(await panel.cspViolations()).toEqual([]);
  });
});

describe("frame", () => {
  it("hides the panel on Escape, also from the code field", async () => {
    const panel = await openPanel(browser, signedOutAgent());
    const field = panel.page.getByRole("textbox", { name: "組織コード" });
    await field.focus();
    await panel.page.keyboard.press("Escape");
    await panel.agent.waitForCall("tray_hide_panel");
    await panel.page.keyboard.press("Enter");
    expect(panel.agent.count("tray_hide_panel")).toBe(1);
  });

  it("follows the system's dark scheme while open", async () => {
    const panel = await openPanel(browser, signedInAgent());
    await panel.page.getByText("正常").waitFor();
    const look = () =>
      panel.page.evaluate(() => {
        const frame = getComputedStyle(document.querySelector(".panel-frame")!);
        const card = getComputedStyle(document.querySelector(".panel-card")!);
        return {
          dark: document.documentElement.classList.contains("dark"),
          ground: frame.backgroundColor,
          text: frame.color,
          card: card.backgroundColor,
        };
      });
    expect(await look()).toEqual({
      dark: false,
      ground: "rgb(246, 246, 244)",
      text: "rgb(29, 29, 31)",
      card: "rgb(255, 255, 255)",
    });
    await panel.page.emulateMedia({ colorScheme: "dark" });
    await panel.page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    expect(await look()).toEqual({
      dark: true,
      ground: "rgb(44, 44, 46)",
      text: "rgb(245, 245, 247)",
      card: "rgb(58, 58, 60)",
    });
    await panel.page.emulateMedia({ colorScheme: "light" });
    await panel.page.waitForFunction(() => !document.documentElement.classList.contains("dark"));
  });

  it("keeps text in the frame unselectable and the page unscrolled", async () => {
    const panel = await openPanel(browser, signedInAgent());
    await panel.page.getByText("正常").waitFor();
    const look = await panel.page.evaluate(() => ({
      select: getComputedStyle(document.querySelector(".panel-frame")!).userSelect,
      overflow: getComputedStyle(document.body).overflow,
    }));
    expect(look).toEqual({ select: "none", overflow: "hidden" });
  });
});
