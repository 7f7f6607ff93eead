// The per-server policies applied to a tool call: secrets never leave in a result, PII in the
// arguments (request) and in the result (response) is reported, masked or refused, and JSON
// results can be rewritten as TOON.

import { encode as encodeToon } from '@toon-format/toon';
import { detectPii, maskPii } from './pii.mjs';

const REDACTED = '[REDACTED]';
// Members of MCP content that carry no free text (binary payloads, types, metadata).
const NON_TEXT_KEYS = new Set(['type', 'mimeType', 'data', 'blob', '_meta']);

function mapStrings(value, transform, skipKeys) {
  if (typeof value === 'string') return transform(value);
  if (Array.isArray(value)) return value.map((item) => mapStrings(item, transform, skipKeys));
  if (value !== null && typeof value === 'object') {
    const result = {};
    for (const [key, member] of Object.entries(value)) {
      result[key] = skipKeys.has(key) ? member : mapStrings(member, transform, skipKeys);
    }
    return result;
  }
  return value;
}

export function redactSecretsIn(value, secrets) {
  if (secrets.length === 0) return value;
  const ordered = [...secrets].sort((a, b) => b.length - a.length);
  return mapStrings(
    value,
    (text) => ordered.reduce((result, secret) => (result.includes(secret) ? result.split(secret).join(REDACTED) : result), text),
    NON_TEXT_KEYS,
  );
}

function summarise(counts) {
  return [...counts.entries()].sort(([a], [b]) => a.localeCompare(b)).map(([type, count]) => ({ type, count }));
}

// Returns {value, detections, blocked}: detections is null when the policy is off, else the
// count of findings per type (empty when nothing was found); blocked is true only in block mode
// with at least one finding.
export function applyPiiPolicy(value, mode, { isResult }) {
  if (mode === 'off') return { value, detections: null, blocked: false };
  const counts = new Map();
  const inspected = mapStrings(
    value,
    (text) => {
      const findings = detectPii(text);
      for (const found of findings) counts.set(found.type, (counts.get(found.type) ?? 0) + 1);
      return mode === 'mask' && findings.length > 0 ? maskPii(text, findings) : text;
    },
    isResult ? NON_TEXT_KEYS : new Set(),
  );
  return { value: inspected, detections: summarise(counts), blocked: mode === 'block' && counts.size > 0 };
}

// Any text, masked whatever the policy: for error summaries that go into the audit log.
export function maskAllPii(text) {
  return maskPii(text, detectPii(text));
}

function asJsonStructure(text) {
  const trimmed = text.trim();
  if (!(trimmed.startsWith('{') || trimmed.startsWith('['))) return null;
  try {
    const parsed = JSON.parse(trimmed);
    return parsed !== null && typeof parsed === 'object' ? parsed : null;
  } catch {
    return null;
  }
}

// Text content that holds a JSON object or array is rewritten as TOON; other content is kept.
export function convertResultToToon(result) {
  if (!Array.isArray(result.content)) return result;
  return {
    ...result,
    content: result.content.map((item) => {
      if (item?.type !== 'text' || typeof item.text !== 'string') return item;
      const structure = asJsonStructure(item.text);
      return structure === null ? item : { ...item, text: encodeToon(structure) };
    }),
  };
}
