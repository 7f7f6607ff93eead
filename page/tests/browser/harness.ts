import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium, type BrowserContext, type Locator, type Page } from "playwright-core";
import { inject, onTestFinished } from "vitest";

// Debian's Chromium, headless, with nothing that reaches the network.
const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export const ARTIFACTS_DIR = resolve(import.meta.dirname, "../../../build/artifacts/page");

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

// Chromium keeps its crash reports, and GLib its dconf and accessibility caches, below HOME and the
// XDG folders whatever the profile folder is: each browser gets a home of its own beside its
// profile, removed with it, so that no test writes into the home of whoever runs the tests.
export async function launchBrowser(): Promise<Browser> {
  const folder = await mkdtemp(join(tmpdir(), "nuvari-page-chromium-"));
  const home = join(folder, "home");
  const context = await chromium.launchPersistentContext(join(folder, "profile"), {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_CACHE_HOME: join(home, ".cache"),
      XDG_DATA_HOME: join(home, ".local", "share"),
    },
    viewport: { width: 360, height: 720 },
    deviceScaleFactor: 2,
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(folder, { recursive: true, force: true });
    },
  };
}

// What a command handler throws to make the agent answer {"ok": false, "error": message}.
export class AgentFailure {
  constructor(readonly message: string) {}
}

export type Handler = (args: Record<string, unknown>) => unknown;
export type Handlers = Record<string, Handler>;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

interface Waiter {
  matches(call: Call, index: number): boolean;
  resolve(call: Call): void;
}

// The agent's side of the page bridge, played by the test: it answers every command through a
// handler of the test, records every call in order, and can emit events to the listeners that the
// page registered.
export class FakeAgent {
  readonly calls: Call[] = [];
  readonly protocolErrors: string[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<number, { event: string; handler: number }>();
  private nextEventId = 1;
  private waiters: Waiter[] = [];

  constructor(
    private readonly page: Page,
    handlers: Handlers,
  ) {
    this.answer(handlers);
  }

  answer(handlers: Handlers): void {
    for (const [cmd, handler] of Object.entries(handlers)) {
      this.handlers.set(cmd, handler);
    }
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((call) => call.cmd === cmd);
  }

  count(cmd: string): number {
    return this.callsOf(cmd).length;
  }

  // The (from + 1)-th call of cmd, now or when it comes.
  waitForCall(cmd: string, from = 0): Promise<Call> {
    const existing = this.callsOf(cmd)[from];
    if (existing) {
      return Promise.resolve(existing);
    }
    return new Promise((resolveCall) => {
      this.waiters.push({
        matches: (call) => call.cmd === cmd && this.count(cmd) > from,
        resolve: resolveCall,
      });
    });
  }

  listenedEvents(): string[] {
    return [...this.listeners.values()].map((listener) => listener.event);
  }

  async emit(event: string, payload?: unknown): Promise<void> {
    const targets = [...this.listeners.entries()].filter(([, listener]) => listener.event === event);
    if (targets.length === 0) {
      throw new Error(`the page does not listen to ${event}`);
    }
    for (const [id, listener] of targets) {
      await this.page.evaluate(
        ([handler, record]) => window.__nuvari?.dispatch(handler, record),
        [listener.handler, { event, id, payload: payload ?? null }] as const,
      );
    }
  }

  async handle(text: unknown): Promise<string> {
    const call = this.parse(text);
    this.calls.push(call);
    const index = this.calls.length - 1;
    this.waiters = this.waiters.filter((waiter) => {
      if (waiter.matches(call, index)) {
        waiter.resolve(call);
        return false;
      }
      return true;
    });
    try {
      return JSON.stringify({ ok: true, value: (await this.run(call)) ?? null });
    } catch (failure) {
      if (failure instanceof AgentFailure) {
        return JSON.stringify({ ok: false, error: failure.message });
      }
      this.protocolErrors.push(`${call.cmd}: ${String(failure)}`);
      return JSON.stringify({ ok: false, error: String(failure) });
    }
  }

  private parse(text: unknown): Call {
    if (typeof text !== "string") {
      this.protocolErrors.push(`a message that is not JSON text: ${typeof text}`);
      return { cmd: "", args: {} };
    }
    const message = JSON.parse(text) as Partial<Call>;
    const keys = Object.keys(message).sort().join(",");
    if (keys !== "args,cmd" || typeof message.cmd !== "string" || typeof message.args !== "object") {
      this.protocolErrors.push(`a malformed message: ${text}`);
    }
    return { cmd: String(message.cmd), args: message.args ?? {} };
  }

  private async run(call: Call): Promise<unknown> {
    const handler = this.handlers.get(call.cmd);
    if (handler) {
      return handler(call.args);
    }
    if (call.cmd === "plugin:event|listen") {
      const eventId = this.nextEventId++;
      this.listeners.set(eventId, { event: String(call.args.event), handler: Number(call.args.handler) });
      return eventId;
    }
    if (call.cmd === "plugin:event|unlisten") {
      this.listeners.delete(Number(call.args.eventId));
      return null;
    }
    throw new AgentFailure(`Command ${call.cmd} not found`);
  }
}

export function deferred<T = unknown>() {
  let resolveValue!: (value: T) => void;
  let rejectValue!: (failure: unknown) => void;
  const promise = new Promise<T>((settle, refuse) => {
    resolveValue = settle;
    rejectValue = refuse;
  });
  return { promise, resolve: resolveValue, reject: rejectValue };
}

export interface Panel {
  page: Page;
  agent: FakeAgent;
  pageErrors: string[];
  cspViolations(): Promise<string[]>;
}

// Opens the production build in a new tab with the fake agent in place before any script runs.
export async function openPanel(
  browser: Browser,
  handlers: Handlers,
  options: { colorScheme?: "light" | "dark"; userAgent?: string } = {},
): Promise<Panel> {
  const page = await browser.context.newPage();
  onTestFinished(() => page.close());
  await page.emulateMedia({ colorScheme: options.colorScheme ?? "light" });
  const agent = new FakeAgent(page, handlers);
  const pageErrors: string[] = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  await page.exposeFunction("__fakeAgentPost", (text: unknown) => agent.handle(text));
  await page.addInitScript(() => {
    const violations: string[] = [];
    Object.defineProperty(window, "__cspViolations", { value: violations });
    document.addEventListener("securitypolicyviolation", (event) => {
      violations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
    const post = (window as unknown as { __fakeAgentPost(text: unknown): Promise<string> }).__fakeAgentPost;
    window.webkit = { messageHandlers: { nuvari: { postMessage: (text: string) => post(text) } } };
  });
  if (options.userAgent !== undefined) {
    await page.addInitScript((userAgent) => {
      Object.defineProperty(navigator, "userAgent", { value: userAgent });
    }, options.userAgent);
  }
  await page.goto(inject("pageUrl"));
  return {
    page,
    agent,
    pageErrors,
    cspViolations: () =>
      page.evaluate(() => [...(window as unknown as { __cspViolations: string[] }).__cspViolations]),
  };
}

export async function screenshot(panel: Panel, name: string): Promise<void> {
  await mkdir(ARTIFACTS_DIR, { recursive: true });
  // Let the spinner stand still so that pictures of one state are alike.
  await panel.page.locator(".panel-frame").screenshot({
    path: join(ARTIFACTS_DIR, `${name}.png`),
    animations: "disabled",
  });
}

export async function textOf(locator: Locator): Promise<string> {
  await locator.waitFor();
  return (await locator.textContent()) ?? "";
}
