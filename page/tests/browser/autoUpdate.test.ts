import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AgentFailure, deferred, launchBrowser, openPanel, type Browser, type Handlers, type Panel } from "./harness";
import { signedInAgent } from "./scenarios";

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

const ATTEMPTED_VERSION_KEY = "nuvari.autoUpdate.attemptedVersion";

// A signed-in agent that allows automatic updates and offers `version`; its download reports
// through the page's channel, its gate is busy at the first ask, and `install` decides the end.
function updatingAgent(version: string, install: () => unknown) {
  const panelOpen = deferred<Panel>();
  let gateAsks = 0;
  const handlers: Handlers = {
    ...signedInAgent(),
    get_metadata: () => ({ version: "0.4.21", isPackaged: true, autoUpdate: true }),
    "plugin:updater|check": () => ({
      rid: 7,
      currentVersion: "0.4.21",
      version,
      date: "2026-12-01T00:00:00Z",
      body: "fixes",
      rawJson: { version },
    }),
    "plugin:updater|download": async (args) => {
      const panel = await panelOpen.promise;
      const messages = [
        { event: "Started", data: { contentLength: 300 } },
        { event: "Progress", data: { chunkLength: 100 } },
        { event: "Progress", data: { chunkLength: 200 } },
        { event: "Finished" },
      ];
      // Delivered out of order: the page hands them on by their numbers.
      for (const index of [1, 0, 3, 2]) {
        await panel.page.evaluate(
          ([channel, delivery]) => window.__nuvari?.channel(channel, delivery),
          [args.onEvent as number, { index, message: messages[index] }] as const,
        );
      }
      return 11;
    },
    update_install_begin: () => ++gateAsks > 1,
    update_install_abort: () => null,
    "plugin:updater|install": install,
    "plugin:process|restart": () => null,
  };
  return { handlers, panelOpen };
}

const updaterCommands = (panel: Panel) =>
  panel.agent.calls
    .map((call) => call.cmd)
    .filter((cmd) => cmd.startsWith("plugin:updater") || cmd.startsWith("plugin:process") || cmd.startsWith("update_"));

describe("automatic update", () => {
  it("checks, downloads, waits for the gate, stores the version, installs and restarts", async () => {
    const { handlers, panelOpen } = updatingAgent("0.5.0", () => null);
    const panel = await openPanel(browser, handlers);
    panelOpen.resolve(panel);

    await panel.agent.waitForCall("plugin:process|restart");
    expect(updaterCommands(panel)).toEqual([
      "plugin:updater|check",
      "plugin:updater|download",
      "update_install_begin",
      "update_install_begin",
      "plugin:updater|install",
      "plugin:process|restart",
    ]);
    expect(panel.agent.callsOf("plugin:updater|check")[0].args).toEqual({
      headers: [["x-nuvari-profile", "organization"]],
    });
    expect(panel.agent.callsOf("plugin:updater|download")[0].args.rid).toBe(7);
    expect(panel.agent.callsOf("plugin:updater|install")[0].args).toEqual({ updateRid: 7, bytesRid: 11 });
    expect(await panel.page.evaluate((key) => localStorage.getItem(key), ATTEMPTED_VERSION_KEY)).toBe("0.5.0");
    // The updater shows nothing: the signed-in panel is all there is.
    await panel.page.getByText("株式会社アクメ").first().waitFor();
    expect(panel.pageErrors).toEqual([]);
    expect(panel.agent.protocolErrors).toEqual([]);
  });

  it("releases the gate once when the installation fails and does not restart", async () => {
    const { handlers, panelOpen } = updatingAgent("0.6.0", () => {
      throw new AgentFailure("更新パッケージに安全でない項目があります: ../evil (parent folder)");
    });
    const panel = await openPanel(browser, handlers);
    panelOpen.resolve(panel);

    await panel.agent.waitForCall("update_install_abort");
    expect(updaterCommands(panel)).toEqual([
      "plugin:updater|check",
      "plugin:updater|download",
      "update_install_begin",
      "update_install_begin",
      "plugin:updater|install",
      "update_install_abort",
    ]);
    expect(await panel.page.evaluate((key) => localStorage.getItem(key), ATTEMPTED_VERSION_KEY)).toBe("0.6.0");
    expect(panel.pageErrors).toEqual([]);
    expect(panel.agent.protocolErrors).toEqual([]);
  });
});
