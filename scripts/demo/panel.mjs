// The demo's view of the panel through the agent's control socket: a click on the tray icon, and
// the panel's picture once the page has drawn the agent's answer.
import { renameSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { distinctPixelBytes } from './util.mjs';

export function clickTrayIcon(agent, limit) {
  return agent.request({ op: 'tray', event: 'click', button: 'left', state: 'up', rect: { x: 1200, y: 0, width: 24, height: 24 } }, limit);
}

// What the page has drawn: its row of each AI tool (the tool's id, the state of the report the row
// was drawn from and the row's words on one line), and then its outer block's bottom edge (none
// before the page has drawn it), read after the rows so that it holds them.
async function drawnPage(agent, limit) {
  const rows = await agent.request({ op: 'pageElements', selector: '.tool-row' }, limit());
  const [frame] = await agent.request({ op: 'pageElements', selector: '.panel-frame' }, limit());
  return {
    rows: rows.map((row) => ({ id: row.data.toolId, state: row.data.reportState ?? null, text: row.text.replace(/\s+/g, ' ').trim() })),
    bottom: frame ? frame.rect.y + frame.rect.height : Infinity,
  };
}

// Whether `rows` were drawn from `tools` (tray_get_status's rows): a row for each tool, with the
// state of its report.
function showsTools(rows, tools) {
  const drawn = (list) => JSON.stringify(list.map(({ id, state }) => [id, state]).sort());
  return drawn(rows) === drawn(tools.map((tool) => ({ id: tool.id, state: tool.report?.state ?? null })));
}

// Pictures the panel into `folder` until a picture shows the whole page with the rows of the
// agent's answer (tray_get_status's tools), for at most `timeoutMs`. Without a window manager the
// panel hides as soon as it is shown (it never gets the focus), and a picture of a hidden page may
// come out blank; the page draws the agent's answer only once it has asked again after the sync's
// event, and the window grows to the new page after that. The reports behind the answer come in
// one by one, so the answer is asked for again after each picture, and the page, read before the
// picture, is judged against that answer, never an older one that the page has drawn past: the
// picture shows what was read, or what the page drew later. Each request waits for the agent until
// `timeoutMs` has passed at most. Answers {state, picture, rows, tools} of the last picture and that
// answer's tools: "current", in panel.png; else "stale" (the whole page, without that answer) or
// "incomplete" (blank, or cut short), in panel-stale.png; or {state: "none", picture: null, rows:
// [], error} where the agent did not answer in time, or could not read its page (one that hangs).
export async function takePanelPicture(agent, folder, timeoutMs) {
  const taking = join(folder, 'panel-taking.png');
  for (const earlier of ['panel.png', 'panel-stale.png']) rmSync(join(folder, earlier), { force: true });
  const deadline = Date.now() + timeoutMs;
  // What is left of that time; a request begun after it has a second, which an answering page needs
  // a fraction of.
  const limit = () => ({ timeoutMs: Math.max(deadline - Date.now(), 1000) });
  try {
    return await pictureLoop(agent, folder, taking, deadline, limit);
  } catch (error) {
    rmSync(taking, { force: true });
    return { state: 'none', picture: null, rows: [], error: error.message };
  }
}

async function pictureLoop(agent, folder, taking, deadline, limit) {
  for (;;) {
    if ((await agent.request({ op: 'windowState' }, limit())).visible !== true) await clickTrayIcon(agent, limit());
    const page = await drawnPage(agent, limit);
    await agent.request({ op: 'screenshot', path: taking }, limit());
    const { tools } = await agent.request({ op: 'invoke', cmd: 'tray_get_status', args: {} }, limit());
    const png = readFileSync(taking);
    const whole = distinctPixelBytes(png) > 32 && page.bottom <= png.readUInt32BE(20);
    const state = !whole ? 'incomplete' : showsTools(page.rows, tools) ? 'current' : 'stale';
    if (state === 'current' || Date.now() >= deadline) {
      const picture = join(folder, state === 'current' ? 'panel.png' : 'panel-stale.png');
      renameSync(taking, picture);
      return { state, picture, rows: page.rows.map((row) => row.text), tools };
    }
    await sleep(250);
  }
}
