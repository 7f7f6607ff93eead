// The panel's picture of `make run`, taken from a stand-in of the agent's control socket whose page
// draws the agent's answer in steps, as the real one does: the page's rows come some time after the
// agent has the answer, and the window grows to them last; or the page is ahead of an answer that
// the sync's reports have not yet reached.
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createInterface } from 'node:readline';
import { ControlClient } from '../../scripts/demo/control_client.mjs';
import { takePanelPicture } from '../../scripts/demo/panel.mjs';
import { withStandInSocket } from './stand_in_socket.mjs';

// tray_get_status's rows after the demo's sync.
const tools = [
  { id: 'claude-code', label: 'Claude Code', report: { state: 'configured' } },
  { id: 'codex', label: 'Codex', report: { state: 'configured' } },
  { id: 'gemini-cli', label: 'Gemini CLI', report: { state: 'configured' } },
];

// An 8-bit RGB picture `width` × `height`: a gradient that starts at `shade`, or one colour.
function png(width, height, shade, blank) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const framed = Buffer.alloc(body.length + 8);
    framed.writeUInt32BE(data.length, 0);
    body.copy(framed, 4);
    framed.writeUInt32BE(crc32(body), body.length + 4);
    return framed;
  };
  const header = Buffer.from([0, 0, 0, 0, 0, 0, 0, 0, 8, 2, 0, 0, 0]);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  const lines = [];
  for (let y = 0; y < height; y += 1) {
    const line = Buffer.alloc(1 + width * 3, blank ? 255 : 0);
    if (!blank) for (let x = 1; x < line.length; x += 1) line[x] = (shade + x + y) % 256;
    lines.push(line);
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(lines))), chunk('IEND', Buffer.alloc(0))]);
}

// The page as drawn: the window's height, the height of the page's outer block (none before the
// page has drawn it), the tool rows (id, state of the report drawn, words), and whether a picture
// of it comes out blank (as one of a hidden page may); and where the agent's answer meanwhile is
// another than the one the case names, that answer's tools.
const rowsOf = (list) => list.map((tool) => ({ id: tool.id, state: tool.report?.state, text: `\n${tool.label}\n記録\n` }));
const signedInWithoutTools = { window: 271, frame: 271, rows: [] };
const rowsDrawnWindowNotGrown = { window: 271, frame: 355, rows: rowsOf(tools) };
const rowsDrawn = { window: 355, frame: 355, rows: rowsOf(tools) };
const twoRowsDrawn = { window: 355, frame: 355, rows: rowsOf(tools.slice(0, 2)) };
const rowsOfEarlierReports = { window: 355, frame: 355, rows: rowsOf(tools.map((tool) => ({ ...tool, report: null }))) };
const hidden = { ...rowsDrawn, blank: true };
const notYetDrawn = { window: 355, frame: null, rows: [] };
const rowsDrawnAheadOfTheAnswer = { ...rowsDrawn, answer: tools.map((tool) => ({ ...tool, report: null })) };

// The agent's control socket as the demo uses it (checked against the real one by demo.test.mjs),
// with a page that goes through `phases`: [page, requests it holds for], the last one for good.
// The page may change between any two requests, as the real one draws while the demo asks.
class StandInAgent {
  #phases;
  #answered;
  #requests = 0;
  #visible = false;

  constructor(phases, answered) {
    this.#phases = phases;
    this.#answered = answered;
  }

  #phase() {
    let passed = this.#requests;
    for (const [at, [, count]] of this.#phases.entries()) {
      if (passed < count) return at;
      passed -= count;
    }
    return this.#phases.length - 1;
  }

  // The picture of the page in its phase `at`, which tells the phases' pictures apart.
  static picture(page, at) {
    return png(360, page.window, 40 * at, page.blank === true);
  }

  // The answer of pageElements, as the real page gives it for these selectors.
  static elements(page, selector) {
    if (selector === '.panel-frame') {
      return page.frame === null ? [] : [{ text: '', data: {}, rect: { x: 0, y: 0, width: 360, height: page.frame } }];
    }
    assert.equal(selector, '.tool-row');
    return page.rows.map((row, at) => ({ text: row.text, data: { toolId: row.id, ...(row.state && { reportState: row.state }) },
      rect: { x: 10, y: 114 + 40 * at, width: 340, height: 40 } }));
  }

  async request(message) {
    const at = this.#phase();
    const [page] = this.#phases[at];
    this.#requests += 1;
    switch (message.op) {
      case 'tray':
        this.#visible = true;
        return null;
      case 'windowState':
        return { exists: true, visible: this.#visible, size: { width: 360, height: page.window } };
      case 'pageElements':
        return StandInAgent.elements(page, message.selector);
      case 'screenshot':
        writeFileSync(message.path, StandInAgent.picture(page, at));
        return null;
      case 'invoke':
        assert.equal(message.cmd, 'tray_get_status');
        return { tools: page.answer ?? this.#answered };
      default:
        throw new Error(`unknown op ${message.op}`);
    }
  }
}

describe('the panel\'s picture', () => {
  let scratch;
  before(() => {
    scratch = mkdtempSync(join(tmpdir(), 'nuvari-demo-panel-'));
  });
  after(() => rmSync(scratch, { recursive: true, force: true }));

  // [name, the tools answered, the page's phases, the picture's state, the phase it shows, the
  // rows it names], each page for good. A page that shows the answer has 60 s; one that never
  // does, 1 s.
  const threeRows = ['Claude Code 記録', 'Codex 記録', 'Gemini CLI 記録'];
  const cases = [
    ['shows no rows where the answer has no tools', [], [[signedInWithoutTools, 1]], 'current', 0, []],
    ['is stale when the page never draws the answer', tools, [[signedInWithoutTools, 1]], 'stale', 0, []],
    ['is stale when the page draws another answer', tools, [[twoRowsDrawn, 1]], 'stale', 0, threeRows.slice(0, 2)],
    ['is stale when the page draws the tools from earlier reports', tools, [[rowsOfEarlierReports, 1]], 'stale', 0,
      threeRows],
    ['is stale when no picture shows the whole page: cut short while the window grows', tools,
      [[rowsDrawnWindowNotGrown, 1]], 'incomplete', 0, threeRows],
    ['is stale when no picture shows the whole page: blank, as a hidden page\'s may be', tools, [[hidden, 1]],
      'incomplete', 0, threeRows],
    ['is stale when no picture shows the whole page: not drawn yet', [], [[notYetDrawn, 1]], 'incomplete', 0, []],
    ['is taken once the agent\'s answer has the reports that the page drew before it', tools,
      [[rowsDrawnAheadOfTheAnswer, 6], [rowsDrawn, 1]], 'current', 1, threeRows],
  ];

  // Takes the picture in a folder of its own where an earlier run's picture of the panel lies,
  // which is never left to pass for this one's, and checks what it answers and leaves.
  async function check(folderName, answered, phases, state, shownPhase, rows) {
    const folder = join(scratch, folderName);
    mkdirSync(folder);
    writeFileSync(join(folder, 'panel.png'), 'an earlier run\'s picture');
    const timeoutMs = state === 'current' ? 60_000 : 1_000;
    const panel = await takePanelPicture(new StandInAgent(phases, answered), folder, timeoutMs);
    assert.equal(panel.state, state);
    assert.deepEqual(panel.rows, rows);
    assert.deepEqual(panel.tools, phases[shownPhase][0].answer ?? answered);
    assert.equal(panel.picture, join(folder, state === 'current' ? 'panel.png' : 'panel-stale.png'));
    assert.deepEqual(readFileSync(panel.picture), StandInAgent.picture(phases[shownPhase][0], shownPhase));
    assert.deepEqual(readdirSync(folder), [basename(panel.picture)]);
  }

  for (const [at, [name, answered, phases, state, shownPhase, rows]] of cases.entries()) {
    test(name, () => check(`case-${at}`, answered, phases, state, shownPhase, rows));
  }

  // A page that hangs, rather than crashes: the agent, which reads it for the demo, never answers
  // pageElements. The picture's time covers that wait: it ends with no picture.
  test('is none when the agent never answers for the page', { timeout: 60_000 }, async () => {
    const folder = join(scratch, 'unanswered');
    mkdirSync(folder);
    writeFileSync(join(folder, 'panel.png'), 'an earlier run\'s picture');
    const answerAllButThePage = (connection) => createInterface({ input: connection }).on('line', (line) => {
      const request = JSON.parse(line);
      const answers = { tray: null, windowState: { exists: true, visible: true } };
      if (request.op in answers) connection.write(`${JSON.stringify({ id: request.id, ok: true, value: answers[request.op] })}\n`);
    });
    const panel = await withStandInSocket(answerAllButThePage, (socket) => takePanelPicture(new ControlClient(socket), folder, 1_000));
    assert.equal(panel.state, 'none');
    assert.equal(panel.picture, null);
    assert.match(panel.error, /^pageElements: the agent did not answer within \d+(\.\d)? s$/);
    assert.deepEqual(readdirSync(folder), []);
  });

  // The agent gives up on a page that hangs itself, and refuses the request: no picture either.
  test('is none when the agent cannot read its page', async () => {
    const folder = join(scratch, 'refused');
    mkdirSync(folder);
    const refused = 'pageElements : the page\'s elements .tool-row: the page did not answer within 15 s';
    const agent = { request: async ({ op }) => {
      if (op === 'pageElements') throw new Error(refused);
      return op === 'windowState' ? { exists: true, visible: true } : null;
    } };
    assert.deepEqual(await takePanelPicture(agent, folder, 60_000), { state: 'none', picture: null, rows: [], error: refused });
    assert.deepEqual(readdirSync(folder), []);
  });

  // The demo reads the page and pictures it in several requests, then waits a while: the page
  // draws the rows, and the window grows to them, at each point of that, and for a while each.
  test('is taken of the grown page wherever between the demo\'s requests a late page draws the answer', async () => {
    const runs = [];
    for (let drawnAfter = 5; drawnAfter <= 9; drawnAfter += 1) {
      for (let grownAfter = 1; grownAfter <= 5; grownAfter += 1) {
        const phases = [[signedInWithoutTools, drawnAfter], [rowsDrawnWindowNotGrown, grownAfter], [rowsDrawn, 1]];
        const name = `drawn after ${drawnAfter} requests, grown ${grownAfter} later`;
        runs.push(check(`late-${drawnAfter}-${grownAfter}`, tools, phases, 'current', 2, threeRows)
          .catch((error) => Promise.reject(new Error(`${name}: ${error.message}`))));
      }
    }
    const failures = (await Promise.allSettled(runs)).filter((run) => run.status === 'rejected');
    assert.deepEqual(failures.map((run) => run.reason.message), []);
  });
});
