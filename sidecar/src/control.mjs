// The control channel: one JSON line per configuration on standard input. Lines can be megabytes
// long, so chunks are kept as they arrive and joined once per line.

const MAX_GENERATION = 18446744073709551615n;
// The agent writes the generation first; reading its digits from the text keeps all 64 bits,
// which JSON.parse would round beyond 2^53.
const LEADING_GENERATION = /^\s*\{\s*"generation"\s*:\s*(\d+)\s*[,}]/;

export class LineSplitter {
  #parts = [];
  #size = 0;
  #maxLineBytes;
  #cut = false;

  // With maxLineBytes, a longer line keeps only its first maxLineBytes bytes (the rest is
  // dropped as it arrives) and is handed over with cut = true.
  constructor({ maxLineBytes = Infinity } = {}) {
    this.#maxLineBytes = maxLineBytes;
  }

  // Feeds a chunk; calls onLine(buffer, cut) per complete line (LF removed, a CR before it too).
  // When onLine returns false the splitter stops and returns the bytes after that line.
  push(chunk, onLine) {
    let start = 0;
    for (;;) {
      const newline = chunk.indexOf(10, start);
      if (newline < 0) break;
      this.#keep(chunk.subarray(start, newline));
      start = newline + 1;
      const cut = this.#cut;
      const line = this.#take();
      if (onLine(line, cut) === false) return chunk.subarray(start);
    }
    if (start < chunk.length) this.#keep(chunk.subarray(start));
    return null;
  }

  // The last line when the stream ended without LF, or null; onLine as for push.
  finish(onLine) {
    if (this.#parts.length === 0 && !this.#cut) return null;
    const cut = this.#cut;
    const line = this.#take();
    onLine?.(line, cut);
    return line;
  }

  #keep(part) {
    const room = this.#maxLineBytes - this.#size;
    if (part.length > room) {
      this.#cut = true;
      if (room <= 0) return;
      part = part.subarray(0, room);
    }
    this.#parts.push(part);
    this.#size += part.length;
  }

  #take() {
    let line = this.#parts.length === 1 ? this.#parts[0] : Buffer.concat(this.#parts);
    this.#parts = [];
    this.#size = 0;
    this.#cut = false;
    if (line.length > 0 && line[line.length - 1] === 13) line = line.subarray(0, line.length - 1);
    return line;
  }
}

function canonicalGeneration(digits) {
  const value = BigInt(digits);
  return value <= MAX_GENERATION ? value.toString() : null;
}

// Returns {generation, runtime} for a usable message, {generation, error} when the message names
// its generation but cannot be used, or {error} when not even the generation can be read.
export function parseControlLine(text) {
  const leading = LEADING_GENERATION.exec(text);
  let generation = leading ? canonicalGeneration(leading[1]) : null;
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return { generation, error: 'the control line is not valid JSON' };
  }
  if (message === null || typeof message !== 'object' || Array.isArray(message)) {
    return { generation, error: 'the control line is not a JSON object' };
  }
  if (generation === null) {
    const value = message.generation;
    if (Number.isSafeInteger(value) && value >= 0) generation = String(value);
    else return { error: 'the control line has no valid generation' };
  }
  if (!('runtime' in message)) return { generation, error: 'the control line has no runtime' };
  return { generation, runtime: message.runtime };
}
