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
import {
  MIXED_TOOLS,
  ORGANIZATION_PROFILE,
  READY_TOOLS,
  SESSION,
  USER_PROFILE,
  report,
  signedInAgent,
  signedOutAgent,
  syncStatus,
  trayStatus,
} from "./scenarios";

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

async function openSignedIn(
  handlers: Handlers,
  colorScheme: "light" | "dark" = "light",
  userAgent?: string,
): Promise<Panel> {
  const panel = await openPanel(browser, handlers, { colorScheme, userAgent });
  await panel.page.getByRole("heading", { name: "AI ツール" }).waitFor();
  await panel.agent.waitForCall("tray_get_status");
  await panel.page.waitForFunction(() => document.querySelector(".overall-badge") !== null);
  return panel;
}

// Rows as shown: tool id, the state of the report drawn, badge text, and the detail line.
async function shownRows(panel: Panel) {
  return panel.page.locator(".tool-row").evaluateAll((rows) =>
    rows.map((row) => ({
      id: row.getAttribute("data-tool-id"),
      state: row.getAttribute("data-report-state"),
      badge: row.querySelector(".tool-badge")?.textContent,
      detail: row.querySelector(".detail-line")?.textContent ?? null,
    })),
  );
}

async function header(panel: Panel) {
  return panel.page.locator(".org-header__text").evaluate((text) => ({
    role: text.getAttribute("role"),
    badge: text.querySelector(".overall-badge")?.textContent,
    icon: text.querySelector(".overall-badge .spinner")
      ? "spinner"
      : (text.querySelector(".overall-badge .status-dot")?.className.replace("status-dot status-dot--", "") ?? null),
    detail: text.querySelector(".overall-detail")?.textContent ?? null,
  }));
}

describe("overview", () => {
  it("shows the organisation, the code, the account and the rows with those needing the user first", async () => {
    const panel = await openSignedIn(signedInAgent(trayStatus(MIXED_TOOLS)));
    expect(await textOf(panel.page.locator(".org-name"))).toBe("株式会社アクメ");
    expect(await textOf(panel.page.locator(".org-code"))).toBe("acme");
    expect(await panel.page.locator(".org-code").getAttribute("title")).toBe("組織コード: acme");
    expect(await textOf(panel.page.locator(".org-logo__initial"))).toBe("株");
    expect(await header(panel)).toEqual({ role: "alert", badge: "要対応 2件", icon: "attention", detail: null });
    expect(await shownRows(panel)).toEqual([
      {
        id: "codex",
        state: "writeFailed",
        badge: "要対応",
        detail: "記録の設定を書き込めません。~/.codex/config.toml を書き込めません",
      },
      { id: "copilot", state: null, badge: "要対応", detail: "このままでは GitHub Copilot の利用と本文が記録されません" },
      { id: "claude-code", state: "configured", badge: "記録", detail: null },
      { id: "gemini-cli", state: "notDetected", badge: "見つかりません", detail: null },
    ]);
    const list = panel.page.getByRole("list", { name: "AI ツールごとの状態" });
    expect(await list.getByRole("listitem").count()).toBe(4);
    // A logo still loading has no width yet: each is read once it has loaded or failed.
    const logos = await panel.page.locator(".tool-row__logo").evaluateAll((images) =>
      Promise.all(
        images.map(async (element) => {
          const image = element as HTMLImageElement;
          await image.decode().catch(() => undefined);
          return [image.getAttribute("src"), image.naturalWidth > 0];
        }),
      ),
    );
    expect(logos).toEqual([
      ["/logos/ai-clients/codex-cli.svg", true],
      ["/logos/ai-clients/github-copilot.svg", true],
      ["/logos/ai-clients/claude.svg", true],
      ["/logos/ai-clients/gemini-cli.svg", true],
    ]);
    expect(await textOf(panel.page.locator(".account-line"))).toBe("山田 花子");
    expect(await textOf(panel.page.locator(".account-email"))).toBe("hanako@acme.example");
    expect(await textOf(panel.page.locator(".account-avatar"))).toBe("山");
    expect(await textOf(panel.page.locator(".app-version"))).toBe("v0.4.21");
    expect(await panel.page.getByRole("button", { name: /^終了/ }).textContent()).toBe("終了Ctrl+Q");
    expect(await panel.cspViolations()).toEqual([]);
    expect(panel.pageErrors).toEqual([]);
  });

  it.each(["light", "dark"] as const)("screenshot: the overview (%s)", async (colorScheme) => {
    const panel = await openSignedIn(signedInAgent(trayStatus(MIXED_TOOLS)), colorScheme);
    await panel.page.waitForFunction(() =>
      [...document.querySelectorAll("img")].every((image) => image.complete && image.naturalWidth > 0),
    );
    await screenshot(panel, `signed-in-overview-${colorScheme}`);
  });

  it("the separator runs above every row but the first, from 40 px", async () => {
    const panel = await openSignedIn(signedInAgent(trayStatus(READY_TOOLS)));
    const separators = await panel.page.locator(".tool-row").evaluateAll((rows) =>
      rows.map((row) => {
        const line = getComputedStyle(row, "::before");
        return line.content === "none" ? null : [line.left, line.height];
      }),
    );
    expect(separators).toEqual([null, ["40px", "1px"], ["40px", "1px"]]);
  });

  it("shows texts from the agent as text", async () => {
    const panel = await openSignedIn(
      signedInAgent(
        trayStatus([{ id: "x", label: "<img src=x onerror=alert(1)>", report: report("writeFailed", "<b>x</b>") }]),
      ),
    );
    expect(await shownRows(panel)).toEqual([
      { id: "x", state: "writeFailed", badge: "要対応", detail: "記録の設定を書き込めません。<b>x</b>" },
    ]);
    expect(await textOf(panel.page.locator(".tool-row__label"))).toBe("<img src=x onerror=alert(1)>");
    expect(await panel.page.locator(".tool-row img").count()).toBe(1);
    expect(await panel.page.locator(".tool-row__logo").getAttribute("src")).toBeNull();
  });

  it("falls back when the session, the account and the status are missing", async () => {
    const panel = await openSignedIn({
      ...signedInAgent(),
      get_profile_state: () => ({ ...ORGANIZATION_PROFILE, organizationProfile: { ...ORGANIZATION_PROFILE.organizationProfile, organizationSlug: "   " } }),
      auth_get_profile: () => ({ name: null, email: "  mail@acme.example", preferredUsername: null, subject: "s" }),
      desktop_session_get: () => ({ ...SESSION, user: { id: "u" }, organization: { slug: " acme-jp " } }),
      tray_get_status: () => {
        throw new AgentFailure("background work failed");
      },
    });
    expect(await textOf(panel.page.locator(".org-name"))).toBe("組織");
    expect(await textOf(panel.page.locator(".org-logo__initial"))).toBe("組");
    expect(await textOf(panel.page.locator(".org-code"))).toBe("acme-jp");
    expect(await header(panel)).toEqual({ role: "status", badge: "記録するツールなし", icon: "neutral", detail: null });
    expect(await textOf(panel.page.locator(".empty-tools"))).toBe("この端末に、記録できる AI ツールが見つかりません");
    expect(await panel.page.locator(".reopen-hint").count()).toBe(0);
    expect(await textOf(panel.page.locator(".account-line"))).toBe("  mail@acme.example");
    expect(await panel.page.locator(".account-email").count()).toBe(0);
    expect(await textOf(panel.page.locator(".account-avatar"))).toBe("m");
    expect(await panel.page.getByRole("button", { name: /^終了/ }).count()).toBe(1);
  });

  it("takes the organisation name from the sync status and shows the logo", async () => {
    const logo =
      "data:image/svg+xml," + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#2a6"/></svg>');
    const panel = await openSignedIn({
      ...signedInAgent(trayStatus(READY_TOOLS, syncStatus("ready", { organizationName: "同期の組織" }))),
      desktop_session_get: () => ({ ...SESSION, organization: { logoUrl: logo } }),
    });
    expect(await textOf(panel.page.locator(".org-name"))).toBe("同期の組織");
    expect(await panel.page.getByRole("img", { name: "同期の組織のロゴ" }).getAttribute("src")).toBe(logo);
    expect(await panel.page.locator(".org-logo__initial").count()).toBe(0);
  });

  it("shows the macOS quit hint where the user agent names a Mac", async () => {
    const panel = await openSignedIn(
      signedInAgent(),
      "light",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15",
    );
    expect(await panel.page.getByRole("button", { name: /^終了/ }).textContent()).toBe("終了⌘Q");
  });

  it("hides quit when the organisation forbids it", async () => {
    const panel = await openSignedIn(signedInAgent(trayStatus(READY_TOOLS, syncStatus("ready"), { userCanQuit: false })));
    expect(await panel.page.getByRole("button", { name: /^終了/ }).count()).toBe(0);
  });

  it("opens the management page and quits, ignoring refusals", async () => {
    const panel = await openSignedIn({
      ...signedInAgent(),
      tray_open_manager: () => {
        throw new AgentFailure("管理画面の URL がありません");
      },
      tray_quit: () => {
        throw new AgentFailure("組織の設定で、Nuvari を終了できません");
      },
    });
    await panel.page.getByRole("button", { name: "管理画面を開く（ブラウザ）" }).click();
    await panel.agent.waitForCall("tray_open_manager");
    await panel.page.getByRole("button", { name: /^終了/ }).click();
    await panel.agent.waitForCall("tray_quit");
    expect(await panel.page.locator(".notice").count()).toBe(0);
    expect(panel.pageErrors).toEqual([]);
  });
});

describe("overall badge", () => {
  const noRows: unknown[] = [];
  const pendingRows = [{ id: "codex", label: "Codex", report: null }];
  const tokenRow = [{ id: "copilot", label: "GitHub Copilot", report: null, contentCapture: true, tokenMissing: true }];

  it.each([
    ["manager outdated", noRows, syncStatus("managerOutdated"),
      { role: "alert", badge: "要対応", icon: "attention", detail: "管理画面の更新が必要です" }],
    ["revoked with an empty detail", noRows, syncStatus("revoked", { detail: "" }),
      { role: "alert", badge: "要対応", icon: "attention", detail: null }],
    ["sync error with its detail", READY_TOOLS, syncStatus("error", { detail: "管理サーバーへのリクエストに失敗しました（500）" }),
      { role: "alert", badge: "要対応", icon: "attention", detail: "管理サーバーへのリクエストに失敗しました（500）" }],
    ["preparing without rows", noRows, syncStatus("preparing"),
      { role: "status", badge: "準備中", icon: "spinner", detail: null }],
    ["preparing with a missing token", tokenRow, syncStatus("preparing"),
      { role: "alert", badge: "要対応 1件", icon: "attention", detail: null }],
    ["ready and all recorded", READY_TOOLS, syncStatus("ready"),
      { role: "status", badge: "正常", icon: "ok", detail: null }],
    ["ready with a pending row", [...READY_TOOLS, ...pendingRows], syncStatus("ready"),
      { role: "status", badge: "準備中", icon: "spinner", detail: null }],
    ["ready without rows", noRows, syncStatus("ready"),
      { role: "status", badge: "記録するツールなし", icon: "neutral", detail: null }],
  ])("%s", async (_name, tools, sync, expected) => {
    const panel = await openSignedIn(signedInAgent(trayStatus(tools, sync)));
    expect(await header(panel)).toEqual(expected);
  });

  it("signed out: every row reads an em dash with its tooltip", async () => {
    const panel = await openSignedIn({
      ...signedInAgent(trayStatus(pendingRows, syncStatus("signedOut"))),
      // The check that the status starts still finds the sign-in, so the screen stays.
      auth_is_authenticated: () => true,
    });
    expect(await header(panel)).toEqual({ role: "alert", badge: "要対応", icon: "attention", detail: "サインインし直してください" });
    expect(await shownRows(panel)).toEqual([{ id: "codex", state: null, badge: "\u2014", detail: null }]);
    expect(await panel.page.locator(".tool-row").getAttribute("title")).toBe("サインインし直すと確かめます");
  });

  it("preparing with rows: each row waits and the hint shows under the card", async () => {
    const panel = await openSignedIn(signedInAgent(trayStatus(pendingRows, syncStatus("preparing"))));
    expect(await shownRows(panel)).toEqual([{ id: "codex", state: null, badge: "準備中", detail: null }]);
    expect(await panel.page.locator(".tool-row .spinner").count()).toBe(1);
    expect(await textOf(panel.page.locator(".reopen-hint"))).toBe("開いている AI ツールは、開き直すと反映されます");
  });

  it("preparing without rows says the tools are being checked", async () => {
    const panel = await openSignedIn(signedInAgent(trayStatus([], syncStatus("preparing"))));
    expect(await textOf(panel.page.locator(".empty-tools"))).toBe("AI ツールを確かめています");
    expect(await panel.page.locator(".reopen-hint").count()).toBe(0);
  });

  it("keeps the light dot colours and switches the badge text in the dark scheme", async () => {
    const panel = await openSignedIn(signedInAgent(trayStatus(MIXED_TOOLS)), "dark");
    const colours = await panel.page.evaluate(() => ({
      badge: getComputedStyle(document.querySelector(".overall-badge")!).color,
      dot: getComputedStyle(document.querySelector(".overall-badge .status-dot")!).backgroundColor,
    }));
    expect(colours).toEqual({ badge: "rgb(255, 179, 64)", dot: "rgb(255, 159, 10)" });
  });
});

const COPILOT_ROW = {
  id: "copilot",
  label: "GitHub Copilot",
  report: null,
  contentCapture: true,
  settingsNeeded: true,
  settings: "missing",
  policyCapturesPrompts: true,
};
const COWORK_ROW = {
  id: "cowork",
  label: "Claude Cowork",
  report: null,
  contentCapture: false,
  profileNeeded: true,
  policyCapturesPrompts: true,
};

describe("installs and notices", () => {
  const installAgent = (handlers: Handlers) =>
    ({ ...signedInAgent(trayStatus([COWORK_ROW, COPILOT_ROW, ...READY_TOOLS])), ...handlers });
  const notice = (panel: Panel) =>
    panel.page.locator(".notice").evaluateAll((notices) =>
      notices.map((element) => [element.getAttribute("role"), element.textContent]),
    );

  it("offers the buttons with their help texts", async () => {
    const panel = await openSignedIn(installAgent({}));
    const copilot = panel.page.getByRole("button", { name: "GitHub Copilotの設定を入れる" });
    const cowork = panel.page.getByRole("button", { name: "Claude Coworkの設定を入れる" });
    expect(await copilot.textContent()).toBe("設定を入れる");
    expect(await cowork.textContent()).toBe("設定を入れる");
    const help = await panel.page.locator(".tool-row__help").allTextContents();
    expect(help).toEqual([
      "押すとシステム設定が開きます。「一般 › デバイス管理」（macOS 14 以前は「プライバシーとセキュリティ › プロファイル」）の「Nuvari: Claude Cowork の記録設定」を選び、「インストール」を押してください。承認すると、この行が方針どおりの表示に変わります",
      "押すとパネルは隠れ、管理者の名前とパスワードを求められます。入力できないときは、IT 管理者に入力してもらってください",
    ]);
  });

  it("shows a blocked Copilot install as a note, without a button", async () => {
    const panel = await openSignedIn(
      signedInAgent(trayStatus([{ ...COPILOT_ROW, settings: "mismatch", settingsBlocked: "いまの場所からは設定に書けません" }])),
    );
    expect(await panel.page.getByRole("button", { name: "GitHub Copilotの設定を入れる" }).count()).toBe(0);
    expect(await textOf(panel.page.locator(".tool-row__note"))).toBe("いまの場所からは設定に書けません");
    expect(await textOf(panel.page.locator(".tool-row .detail-line"))).toBe(
      "GitHub Copilot の記録の設定が、組織の方針と違います。このままでは、方針どおりに記録されません",
    );
  });

  it.each([
    ["installed", "installed", [["status", "GitHub Copilot の設定を入れました。開いている Copilot は、開き直すと記録されます"]]],
    ["not an administrator", "notAdmin",
      [["alert", "設定を入れられませんでした。管理者の名前とパスワードが要ります（入力が違う場合も入りません）。IT 管理者に入力してもらってください"]]],
    ["cancelled", "cancelled", []],
    ["failed", new AgentFailure("ほかの送信先が設定されているため、書き込みませんでした"),
      [["alert", "ほかの送信先が設定されているため、書き込みませんでした"]]],
  ])("Copilot install %s", async (_name, outcome, expected) => {
    const answer = deferred();
    const panel = await openSignedIn(installAgent({ tray_install_copilot_settings: () => answer.promise }));
    const button = panel.page.getByRole("button", { name: "GitHub Copilotの設定を入れる" });
    await button.click();
    await panel.agent.waitForCall("tray_install_copilot_settings");
    expect(await button.isDisabled()).toBe(true);
    expect(await panel.page.getByRole("button", { name: "Claude Coworkの設定を入れる" }).isDisabled()).toBe(false);
    if (outcome instanceof AgentFailure) {
      answer.reject(outcome);
    } else {
      answer.resolve(outcome);
    }
    await panel.page.waitForFunction(
      () => !(document.querySelector("[aria-label='GitHub Copilotの設定を入れる']") as HTMLButtonElement).disabled,
    );
    expect(await notice(panel)).toEqual(expected);
    // The install never asks for the status itself: the agent's event brings it.
    expect(panel.agent.count("tray_get_status")).toBe(1);
  });

  it("a cancelled Copilot install clears an earlier notice", async () => {
    let outcome = "notAdmin";
    const panel = await openSignedIn(installAgent({ tray_install_copilot_settings: () => outcome }));
    const button = panel.page.getByRole("button", { name: "GitHub Copilotの設定を入れる" });
    await button.click();
    await panel.page.locator(".notice").waitFor();
    outcome = "cancelled";
    await button.click();
    await panel.page.locator(".notice").waitFor({ state: "detached" });
    expect(panel.agent.count("tray_install_copilot_settings")).toBe(2);
  });

  it("a failed Cowork install shows the agent's text; a good one shows nothing", async () => {
    let fails = true;
    const panel = await openSignedIn(
      installAgent({
        tray_install_cowork_profile: () => {
          if (fails) {
            throw new AgentFailure("構成プロファイルを入れられるのは macOS だけです");
          }
          return null;
        },
      }),
    );
    const button = panel.page.getByRole("button", { name: "Claude Coworkの設定を入れる" });
    await button.click();
    expect(await textOf(panel.page.getByRole("alert").filter({ hasText: "macOS" }))).toBe(
      "構成プロファイルを入れられるのは macOS だけです",
    );
    fails = false;
    await button.click();
    await panel.agent.waitForCall("tray_install_cowork_profile", 1);
    await panel.page.locator(".notice").waitFor({ state: "detached" });
  });

  it("a new status after an install changes the row", async () => {
    const panel = await openSignedIn(installAgent({ tray_install_copilot_settings: () => "installed" }));
    await panel.page.getByRole("button", { name: "GitHub Copilotの設定を入れる" }).click();
    await panel.page.locator(".notice").waitFor();
    panel.agent.answer({ tray_get_status: () => trayStatus([{ ...COPILOT_ROW, settingsNeeded: undefined, settings: undefined }]) });
    await panel.agent.emit("tray-state-changed");
    await panel.page.getByRole("button", { name: "GitHub Copilotの設定を入れる" }).waitFor({ state: "detached" });
    expect(await shownRows(panel)).toEqual([{ id: "copilot", state: null, badge: "記録", detail: null }]);
    expect((await notice(panel))[0][0]).toBe("status");
  });
});

describe("the MCP runtime", () => {
  // The agent took its runtime down while the panel was open: the tray's state changed, and the
  // runtime's line shows beside the sync state's own, which needs the user as well.
  it("a runtime that went down shows at once beside a sync state that needs the user", async () => {
    const panel = await openSignedIn(signedInAgent(trayStatus(READY_TOOLS, syncStatus("revoked"))));
    const details = () => panel.page.locator(".overall-detail").allTextContents();
    expect(await details()).toEqual(["この端末は管理者が止めています"]);
    panel.agent.answer({ tray_get_status: () => trayStatus(READY_TOOLS, syncStatus("revoked"), { runtime: "down" }) });
    await panel.agent.emit("tray-state-changed");
    await panel.page.locator(".overall-detail--runtime").waitFor();
    expect(await details()).toEqual([
      "この端末は管理者が止めています",
      "AI ツールからの接続を受け付けていません。Nuvari を起動し直してください",
    ]);
    expect(await header(panel)).toMatchObject({ role: "alert", badge: "要対応", icon: "attention" });
  });
});

describe("sign-out", () => {
  const openConfirmation = async (panel: Panel) => {
    await panel.page.getByRole("button", { name: "サインアウト" }).click();
    await panel.page.getByRole("alertdialog", { name: "サインアウトしますか" }).waitFor();
  };

  it("asks first, and goes back without signing out", async () => {
    const panel = await openSignedIn(signedInAgent());
    await openConfirmation(panel);
    const effects = await panel.page.locator("#sign-out-effects li").allTextContents();
    expect(effects).toEqual([
      "AI ツールに書き込んだ記録の設定を、元に戻します",
      "この 端末 のサインインを解きます。以後、記録は組織に届きません",
    ]);
    expect(await panel.page.getByRole("alertdialog").getAttribute("aria-describedby")).toBe("sign-out-effects");
    await panel.page.getByRole("button", { name: "戻る" }).click();
    await panel.page.getByRole("heading", { name: "AI ツール" }).waitFor();
    await openConfirmation(panel);
    await panel.page.getByRole("button", { name: "取り消す" }).click();
    await panel.page.getByRole("heading", { name: "AI ツール" }).waitFor();
    expect(panel.agent.count("tray_sign_out")).toBe(0);
  });

  it.each(["light", "dark"] as const)("screenshot: the confirmation (%s)", async (colorScheme) => {
    const panel = await openSignedIn(signedInAgent(), colorScheme);
    await openConfirmation(panel);
    await screenshot(panel, `sign-out-confirmation-${colorScheme}`);
  });

  it("signs out, then shows the sign-in screen", async () => {
    const answer = deferred();
    const panel = await openSignedIn({ ...signedInAgent(), tray_sign_out: () => answer.promise });
    await openConfirmation(panel);
    await panel.page.getByRole("button", { name: "サインアウト", exact: true }).click();
    const busy = panel.page.getByRole("button", { name: "サインアウト中…" });
    await busy.waitFor();
    expect(await busy.isDisabled()).toBe(true);
    expect(await panel.page.getByRole("button", { name: "取り消す" }).isDisabled()).toBe(true);
    panel.agent.answer(signedOutAgent());
    answer.resolve({ revertFailures: [] });
    await panel.page.getByRole("heading", { name: "組織のアカウントでサインイン" }).waitFor();
    expect(panel.agent.count("get_profile_state")).toBe(2);
  });

  it("a failed sign-out stays on the confirmation with its text, until the next attempt", async () => {
    let attempt = 0;
    const second = deferred();
    const panel = await openSignedIn({
      ...signedInAgent(),
      tray_sign_out: () => {
        attempt += 1;
        if (attempt === 1) {
          throw new AgentFailure("database lock poisoned");
        }
        return second.promise;
      },
    });
    await openConfirmation(panel);
    await panel.page.getByRole("button", { name: "サインアウト", exact: true }).click();
    expect(await textOf(panel.page.getByRole("alert"))).toBe("database lock poisoned");
    expect(await panel.page.getByRole("button", { name: "サインアウト", exact: true }).isDisabled()).toBe(false);

    await panel.page.getByRole("button", { name: "取り消す" }).click();
    await openConfirmation(panel);
    expect(await textOf(panel.page.getByRole("alert"))).toBe("database lock poisoned");

    await panel.page.getByRole("button", { name: "サインアウト", exact: true }).click();
    await panel.page.getByRole("button", { name: "サインアウト中…" }).waitFor();
    expect(await panel.page.getByRole("alert").count()).toBe(0);
    second.resolve({ revertFailures: [] });
    await panel.agent.waitForCall("get_profile_state", 1);
    expect(panel.agent.count("get_profile_state")).toBe(2);
  });

  it("names the tools whose settings could not be restored while the refresh runs", async () => {
    const refreshed = deferred();
    const panel = await openSignedIn({
      ...signedInAgent(),
      tray_sign_out: () => ({
        revertFailures: [
          { tool: "codex", message: "EACCES" },
          { tool: "gemini-cli", message: "EBUSY" },
        ],
      }),
    });
    panel.agent.answer({ get_profile_state: () => refreshed.promise });
    await openConfirmation(panel);
    await panel.page.getByRole("button", { name: "サインアウト", exact: true }).click();
    const alert = panel.page.locator(".notice[role=alert]");
    expect(await textOf(alert)).toBe("元に戻せなかった設定があります（codex・gemini-cli）");
    expect(await panel.page.getByRole("heading", { name: "AI ツール" }).isVisible()).toBe(true);
    panel.agent.answer(signedOutAgent());
    refreshed.resolve({ activeProfile: null, organizationProfile: null, hasCompletedInitialProfileSetup: false });
    await panel.page.getByRole("heading", { name: "組織のアカウントでサインイン" }).waitFor();
  });

  it("a sign-out without revert failures keeps an earlier notice while the refresh runs", async () => {
    const refreshed = deferred();
    const panel = await openSignedIn({
      ...signedInAgent(trayStatus([COPILOT_ROW])),
      tray_install_copilot_settings: () => "installed",
    });
    await panel.page.getByRole("button", { name: "GitHub Copilotの設定を入れる" }).click();
    const notice = panel.page.locator(".notice[role=status]");
    await notice.waitFor();
    panel.agent.answer({ get_profile_state: () => refreshed.promise });
    await openConfirmation(panel);
    await panel.page.getByRole("button", { name: "サインアウト", exact: true }).click();
    await panel.page.getByRole("heading", { name: "AI ツール" }).waitFor();
    await panel.agent.waitForCall("get_profile_state", 1);
    expect(await textOf(notice)).toBe("GitHub Copilot の設定を入れました。開いている Copilot は、開き直すと記録されます");
    refreshed.resolve(ORGANIZATION_PROFILE);
  });

  it("a sign-out answered after going back still refreshes the panel", async () => {
    const answer = deferred();
    const panel = await openSignedIn({ ...signedInAgent(), tray_sign_out: () => answer.promise });
    await openConfirmation(panel);
    await panel.page.getByRole("button", { name: "サインアウト", exact: true }).click();
    await panel.page.getByRole("button", { name: "戻る" }).click();
    await panel.page.getByRole("heading", { name: "AI ツール" }).waitFor();
    panel.agent.answer(signedOutAgent());
    answer.resolve({ revertFailures: [{ tool: "all", message: "no home" }] });
    await panel.page.getByRole("heading", { name: "組織のアカウントでサインイン" }).waitFor();
  });

  it("after signing in again, the status held from before shows until the new one arrives", async () => {
    const panel = await openSignedIn(signedInAgent(trayStatus(MIXED_TOOLS)));
    await openConfirmation(panel);
    panel.agent.answer(signedOutAgent());
    await panel.page.getByRole("button", { name: "サインアウト", exact: true }).click();
    await panel.page.getByRole("heading", { name: "組織のアカウントでサインイン" }).waitFor();
    const status = deferred();
    panel.agent.answer({ ...signedInAgent(), tray_get_status: () => status.promise });
    await panel.agent.emit("auth-callback-success");
    await panel.page.getByRole("heading", { name: "AI ツール" }).waitFor();
    expect(await header(panel)).toMatchObject({ badge: "要対応 2件" });
    status.resolve(trayStatus(READY_TOOLS));
    await panel.page.getByText("正常").waitFor();
    expect(await textOf(panel.page.locator(".account-line"))).toBe(USER_PROFILE.name);
  });
});
