// The dictionaries' wrapper for text functions, shared by both languages.

/**
 * A screen bug that passes fewer arguments than a text function takes must
 * still get a sentence: a missing argument reads as an empty text, never as
 * "undefined". Null stays null, since it selects a sentence of its own.
 */
export function tolerant<T>(node: T): T {
  if (typeof node === "function") {
    const fn = node as unknown as (...args: unknown[]) => unknown;
    const wrapped = (...args: unknown[]) => fn(...args.map((arg) => (arg === undefined ? "" : arg)));
    // Padding to the declared arity lets defaults of trailing flags apply.
    const padded = (...args: unknown[]) => {
      const full = args.length >= fn.length ? args : [...args, ...Array(fn.length - args.length).fill("")];
      return wrapped(...full);
    };
    Object.defineProperty(padded, "length", { value: fn.length });
    return padded as unknown as T;
  }
  if (Array.isArray(node) || node === null || typeof node !== "object") return node;
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(node as Record<string, unknown>)) out[key] = tolerant(value);
  return out as T;
}
