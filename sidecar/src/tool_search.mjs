// Search of the exposed tools by meaning: the query is embedded by the agent's embedding service
// and compared by cosine similarity with the tools' cached embeddings.

import { outboundFetch } from './outbound_http.mjs';

const EMBEDDING_TIMEOUT_MS = 10_000;
export const DEFAULT_RESULT_LIMIT = 10;
export const MAX_RESULT_LIMIT = 50;

export class ToolSearchError extends Error {}

export async function embedQuery(toolSearch, query) {
  let response;
  try {
    response = await outboundFetch(toolSearch.endpoint, {
      method: 'POST',
      headers: { authorization: `Bearer ${toolSearch.bearerToken}`, 'content-type': 'application/json' },
      body: JSON.stringify({ model: toolSearch.model, texts: [query] }),
      signal: AbortSignal.timeout(EMBEDDING_TIMEOUT_MS),
    });
  } catch (error) {
    throw new ToolSearchError(`the embedding service could not be reached (${error.name})`);
  }
  if (!response.ok) throw new ToolSearchError(`the embedding service answered HTTP ${response.status}`);
  let body;
  try {
    body = await response.json();
  } catch {
    throw new ToolSearchError('the embedding service answered with invalid JSON');
  }
  const vector = Array.isArray(body?.embeddings) ? body.embeddings[0] : undefined;
  if (!Array.isArray(vector) || vector.length === 0 || !vector.every((x) => typeof x === 'number' && Number.isFinite(x))) {
    throw new ToolSearchError('the embedding service answered without an embedding');
  }
  return Float64Array.from(vector);
}

export function cosineSimilarity(a, b) {
  if (a.length !== b.length) return null;
  let dot = 0;
  let normA = 0;
  let normB = 0;
  for (let i = 0; i < a.length; i += 1) {
    dot += a[i] * b[i];
    normA += a[i] * a[i];
    normB += b[i] * b[i];
  }
  if (normA === 0 || normB === 0) return null;
  return dot / Math.sqrt(normA * normB);
}

// The served tools ranked by similarity to the query vector, best first. Tools without an
// embedding of the query's dimension cannot be ranked and are left out.
export function rankTools(queryVector, tools, embeddings, limit) {
  const ranked = [];
  for (const tool of tools) {
    const vector = embeddings.get(tool.name);
    const score = vector === undefined ? null : cosineSimilarity(queryVector, vector);
    if (score !== null) ranked.push({ tool, score });
  }
  ranked.sort((a, b) => b.score - a.score || a.tool.name.localeCompare(b.tool.name));
  return ranked.slice(0, limit);
}
