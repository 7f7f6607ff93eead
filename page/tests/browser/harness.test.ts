import { mkdtemp, readdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, expect, it } from "vitest";
import { launchBrowser, openPanel } from "./harness";
import { signedOutAgent } from "./scenarios";

const kept = { HOME: process.env.HOME, XDG_CONFIG_HOME: process.env.XDG_CONFIG_HOME, XDG_CACHE_HOME: process.env.XDG_CACHE_HOME };
let ownHome: string | undefined;

afterEach(async () => {
  for (const [name, value] of Object.entries(kept)) {
    if (value === undefined) delete process.env[name];
    else process.env[name] = value;
  }
  if (ownHome) await rm(ownHome, { recursive: true, force: true });
});

it("leaves the home of whoever runs the tests as it was, a browser's run and end included", async () => {
  ownHome = await mkdtemp(join(tmpdir(), "nuvari-page-own-home-"));
  process.env.HOME = ownHome;
  process.env.XDG_CONFIG_HOME = join(ownHome, ".config");
  process.env.XDG_CACHE_HOME = join(ownHome, ".cache");

  const browser = await launchBrowser();
  try {
    const panel = await openPanel(browser, signedOutAgent());
    await panel.page.getByRole("heading", { name: "組織のアカウントでサインイン" }).waitFor();
  } finally {
    await browser.close();
  }
  expect(await readdir(ownHome)).toEqual([]);
});
