// The shell's test page: drives the page bridge the way the real page does and reports every
// step to the test host through the `test_report` command.
const callbacks = new Map();
let nextCallback = 1;

window.__nuvari = {
  dispatch(handler, event) {
    const callback = callbacks.get(handler);
    if (callback) callback(event);
  },
  channel(channelId, message) {
    const callback = callbacks.get(channelId);
    if (callback) callback(message);
  },
};

function registerCallback(callback) {
  const id = nextCallback++;
  callbacks.set(id, callback);
  return id;
}

async function invoke(cmd, args = {}) {
  const reply = JSON.parse(await window.webkit.messageHandlers.nuvari.postMessage(JSON.stringify({ cmd, args })));
  if (reply.ok) return reply.value;
  throw reply.error;
}

function show(text) {
  const item = document.createElement("li");
  item.textContent = text;
  document.getElementById("log").appendChild(item);
}

async function report(name, value = {}) {
  show(`${name}: ${JSON.stringify(value)}`);
  await invoke("test_report", { name, value });
}

const STORAGE_KEY = "nuvari.shellTest.persisted";

async function main() {
  await report("module-loaded", { href: location.href, dark: matchMedia("(prefers-color-scheme: dark)").matches });

  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
  const inline = document.createElement("script");
  inline.textContent = "window.__inlineRan = true;";
  document.head.appendChild(inline);
  await report("inline-script", { ran: window.__inlineRan === true });

  const previous = localStorage.getItem(STORAGE_KEY);
  const run = await invoke("test_run_id");
  localStorage.setItem(STORAGE_KEY, run);
  await report("storage", { previous, run });

  let pings = 0;
  let pingId = 0;
  const pingHandler = registerCallback(async (event) => {
    pings += 1;
    await report("ping", { payload: event.payload, event: event.event });
    await invoke("plugin:event|unlisten", { event: "ping", eventId: pingId });
    await report("unlistened");
  });
  pingId = await invoke("plugin:event|listen", { event: "ping", target: { kind: "Any" }, handler: pingHandler });
  const afterHandler = registerCallback((event) => report("after", { pings, payload: event.payload }));
  await invoke("plugin:event|listen", { event: "after", target: { kind: "Any" }, handler: afterHandler });
  const navigateHandler = registerCallback(() => {
    const opened = window.open("https://example.com/popup");
    location.href = "https://example.com/";
    report("navigation-attempted", { opened: opened !== null });
  });
  await invoke("plugin:event|listen", { event: "navigate", target: { kind: "Any" }, handler: navigateHandler });
  // A page that is busy, rather than crashed: it answers nothing for the payload's seconds, and
  // then answers again. It reports when it begins (the message is posted before the loop) and
  // when it is free again.
  const busyHandler = registerCallback((event) => {
    report("busy-started");
    const until = Date.now() + event.payload.seconds * 1000;
    while (Date.now() < until) {}
    report("busy-ended");
  });
  await invoke("plugin:event|listen", { event: "busy", target: { kind: "Any" }, handler: busyHandler });

  const version = await invoke("plugin:app|version");
  let denied = null;
  try {
    await invoke("plugin:dialog|message", { message: "x" });
  } catch (error) {
    denied = error;
  }
  const echo = await invoke("test_echo", { text: "日本語のテキスト" });
  await report("calls", { version, denied, echo, violations });
  await report("ready");
}

main().catch((error) => {
  show(`failed: ${error}`);
  invoke("test_report", { name: "failed", value: { error: String(error) } });
});
