// Everything this program writes on standard error goes through here. The agent reads that
// stream line by line and gives meaning to three prefixes, so every line is written whole, as
// valid UTF-8, and free text can never be mistaken for a marker.

const RUNTIME_MARKER = '@@NUVARI_RUNTIME@@';
const AUDIT_MARKER = '@@NUVARI_AUDIT@@';
export const READY_PREFIX = '[INFO] Desktop v2 MCP HTTP proxy listening on ';

// Upstream servers may print anything; a runaway line is cut rather than flooding the agent's log.
const MAX_LOG_LINE_CHARS = 8192;
const REDACTED = '[REDACTED]';

// Secrets of the configuration in force (tokens, header and env values, sensitiveValues),
// longest first so that a secret containing another is replaced whole.
let secrets = [];

export function setLogSecrets(values) {
  secrets = [...new Set(values.filter((value) => typeof value === 'string' && value !== ''))].sort(
    (a, b) => b.length - a.length,
  );
}

export function redactSecrets(text, extra = []) {
  let result = text;
  for (const secret of extra.length === 0 ? secrets : [...extra, ...secrets]) {
    if (secret !== '' && result.includes(secret)) result = result.split(secret).join(REDACTED);
  }
  return result;
}

// The first max code points of a text: a surrogate pair is never split.
export function cutCodePoints(text, max) {
  if (text.length <= max) return text;
  let index = 0;
  for (let points = 0; points < max && index < text.length; points += 1) index += text.codePointAt(index) > 0xffff ? 2 : 1;
  return text.slice(0, index);
}

// A text with every lone surrogate (half of a pair without its other half) replaced by U+FFFD,
// as String.prototype.toWellFormed does; that method is missing from Node.js 18.
const LONE_SURROGATE = /\p{Surrogate}/gu;
function wellFormedText(text) {
  return text.replace(LONE_SURROGATE, '\ufffd');
}

// Every string of an event made well-formed: the agent's strict reader refuses a lone surrogate
// and would drop the whole event with it.
function wellFormed(value) {
  if (typeof value === 'string') return wellFormedText(value);
  if (Array.isArray(value)) return value.map(wellFormed);
  if (value !== null && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([key, member]) => [wellFormedText(key), wellFormed(member)]));
  }
  return value;
}

function writeRawLine(line) {
  process.stderr.write(`${line}\n`);
}

// Free text: one output line per input line, each with a tag so that it cannot start with a
// marker or the ready prefix, secrets replaced, lone surrogates made well-formed.
function writeTagged(tag, text, extraSecrets) {
  for (const part of String(text).split(/\r\n|\r|\n/)) {
    let line = wellFormedText(redactSecrets(part, extraSecrets));
    if (line.length > MAX_LOG_LINE_CHARS) line = `${cutCodePoints(line, MAX_LOG_LINE_CHARS)}…`;
    writeRawLine(`${tag} ${line}`);
  }
}

export const log = {
  info: (text) => writeTagged('[INFO] mcp-runtime:', text),
  warn: (text) => writeTagged('[WARN] mcp-runtime:', text),
  upstream: (serverName, text, serverSecrets) =>
    writeTagged(`[INFO] upstream ${serverName}:`, text, serverSecrets),
};

export function writeAck(word, generation) {
  writeRawLine(`${RUNTIME_MARKER}${word}:${generation}`);
}

export function writeReadyLine(url) {
  writeRawLine(`${READY_PREFIX}${url}`);
}

export function writeAuditEvent(event) {
  writeRawLine(`${AUDIT_MARKER}${Buffer.from(JSON.stringify(wellFormed(event)), 'utf8').toString('base64url')}`);
}

// Node writes to a pipe synchronously on Linux, so nothing is lost when the process exits right
// after a line; this only exists to make that assumption visible at the call sites.
export function flushLog() {
  return new Promise((resolve) => process.stderr.write('', resolve));
}
