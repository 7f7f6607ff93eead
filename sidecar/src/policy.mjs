// The per-server policies applied to a tool call: secrets never leave in a result, PII in the
// arguments (request) and in the result (response) is reported, masked or refused, and JSON
// results can be rewritten as TOON.

import { encode as encodeToon } from '@toon-format/toon';
import { detectPii, maskPii } from './pii.mjs';

const REDACTED = '[REDACTED]';

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function mapStrings(value, transform) {
  if (typeof value === 'string') return transform(value);
  if (Array.isArray(value)) return value.map((item) => mapStrings(item, transform));
  if (isObject(value)) return mapMembers(value, transform, () => false);
  return value;
}

function mapMembers(object, transform, keepAsIs) {
  const result = {};
  for (const [key, member] of Object.entries(object)) result[key] = keepAsIs(key) ? member : mapStrings(member, transform);
  return result;
}

// A content item of a result: only its binary payload is left alone (the base64 data of an image
// or audio item, the blob of an embedded resource); everything else is text to look at.
function mapContentItem(item, transform) {
  if (!isObject(item)) return mapStrings(item, transform);
  const binaryData = item.type === 'image' || item.type === 'audio';
  const embedsResource = item.type === 'resource' && isObject(item.resource);
  const mapped = mapMembers(item, transform, (key) => (key === 'data' && binaryData) || (key === 'resource' && embedsResource));
  if (embedsResource) mapped.resource = mapMembers(item.resource, transform, (key) => key === 'blob');
  return mapped;
}

// Every string of a tool result but the binary members of its content items, structured
// content included.
function mapResultStrings(result, transform) {
  if (!isObject(result)) return mapStrings(result, transform);
  const mapped = mapMembers(result, transform, (key) => key === 'content' && Array.isArray(result.content));
  if (Array.isArray(result.content)) mapped.content = result.content.map((item) => mapContentItem(item, transform));
  return mapped;
}

export function redactSecretsIn(result, secrets) {
  if (secrets.length === 0) return result;
  const ordered = [...secrets].sort((a, b) => b.length - a.length);
  return mapResultStrings(result, (text) =>
    ordered.reduce((redacted, secret) => (redacted.includes(secret) ? redacted.split(secret).join(REDACTED) : redacted), text),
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
  const inspect = (text) => {
    const findings = detectPii(text);
    for (const found of findings) counts.set(found.type, (counts.get(found.type) ?? 0) + 1);
    return mode === 'mask' && findings.length > 0 ? maskPii(text, findings) : text;
  };
  const inspected = isResult ? mapResultStrings(value, inspect) : mapStrings(value, inspect);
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
