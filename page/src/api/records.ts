// True for a JSON object (not null, not an array): the shape every record of the agent has.
export function isRecord<T extends object>(value: T | unknown): value is T {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
