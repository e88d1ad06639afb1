// The repairs and the check a tool call goes through before it leaves the
// page. All four functions are pure, never throw, and never change their
// input: bad input yields an unchanged value or a message for the model.

import type { ArgSchema, ToolDefinition } from "./schema";

type Args = Record<string, unknown>;

// Arguments parsed in another window are plain objects too, with that
// window's prototype: compare by tag, not by prototype identity.
function isPlainObject(value: unknown): value is Args {
  return (
    value !== null &&
    typeof value === "object" &&
    !Array.isArray(value) &&
    Object.prototype.toString.call(value) === "[object Object]"
  );
}

const has = (obj: object, key: string) => Object.prototype.hasOwnProperty.call(obj, key);

const COMMON_ALIASES: readonly [string, string][] = [
  ["file_path", "path"],
  ["filepath", "path"],
];

const TOOL_ALIASES: Readonly<Record<string, readonly [string, string][]>> = {
  ui_read_text: [
    ["chars", "max_chars"],
    ["limit", "max_chars"],
    ["max_length", "max_chars"],
  ],
  read_file: [
    ["start_line", "offset"],
    ["line", "offset"],
    ["lines", "limit"],
    ["max_lines", "limit"],
  ],
  keyboard_type: [
    ["enter", "press_enter"],
    ["submit", "press_enter"],
  ],
};

function aliasEntries(toolName: string): [string, string][] {
  const own = TOOL_ALIASES[toolName] ?? [];
  const ownAliases = new Set(own.map(([alias]) => alias));
  return [...COMMON_ALIASES.filter(([alias]) => !ownAliases.has(alias)), ...own];
}

/** The arguments with misnamed keys renamed to the schema's; the same object when nothing changed. */
export function applyArgAliases(def: ToolDefinition, args: unknown): unknown {
  if (!isPlainObject(args)) return args;
  const props = def.schema.properties;
  let out: Args | null = null;
  for (const [alias, target] of aliasEntries(def.name)) {
    // Both tests look at the arguments as sent, so of two aliases of one
    // target the later one decides and both disappear.
    if (!has(args, alias) || has(props, alias) || !has(props, target) || has(args, target)) continue;
    out ??= { ...args };
    out[target] = args[alias];
    delete out[alias];
  }
  return out ?? args;
}

const NUMERIC_TEXT = /^-?\d+(\.\d+)?$/;

function coerceValue(descriptor: ArgSchema | undefined, value: unknown): unknown {
  if (typeof value !== "string" || !descriptor?.type) return value;
  const text = value.trim();
  switch (descriptor.type) {
    case "array":
    case "object": {
      if (!text.startsWith("[") && !text.startsWith("{")) return value;
      let parsed: unknown;
      try {
        parsed = JSON.parse(text);
      } catch {
        return value;
      }
      if (descriptor.type === "array") return Array.isArray(parsed) ? parsed : value;
      return parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) ? parsed : value;
    }
    case "number":
    case "integer": {
      if (!NUMERIC_TEXT.test(text)) return value;
      const n = Number(text);
      if (!Number.isFinite(n)) return value;
      return descriptor.type === "integer" && !Number.isInteger(n) ? value : n;
    }
    default:
      return value;
  }
}

/** Top-level texts turned into numbers, arrays or objects where the schema asks; the same object when nothing changed. */
export function coerceToolArgs(def: ToolDefinition, args: unknown): unknown {
  if (!isPlainObject(args)) return args;
  const props = def.schema.properties;
  let out: Args | null = null;
  for (const key of Object.keys(args)) {
    if (!has(props, key)) continue;
    const value = args[key];
    const next = coerceValue(props[key], value);
    if (next !== value) {
      out ??= { ...args };
      out[key] = next;
    }
  }
  return out ?? args;
}

function valueProblem(descriptor: ArgSchema, value: unknown): string | null {
  switch (descriptor.type) {
    case "string":
      if (typeof value !== "string") return "должен быть строкой";
      break;
    case "array":
      if (!Array.isArray(value)) return "должен быть массивом";
      break;
    case "number":
      if (typeof value !== "number" || !Number.isFinite(value)) return "должен быть числом";
      break;
    case "integer":
      if (typeof value !== "number" || !Number.isInteger(value)) return "должен быть целым числом";
      break;
    case "boolean":
      if (typeof value !== "boolean") return "должен быть boolean";
      break;
    case "object":
      if (value === null || typeof value !== "object" || Array.isArray(value)) return "должен быть объектом";
      break;
  }
  if (descriptor.enum && !descriptor.enum.includes(value as string | number)) {
    return `должен быть одним из: ${descriptor.enum.join(", ")}`;
  }
  return null;
}

function isObjectValue(value: unknown): value is Args {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/** Null when the arguments pass, else the first failure's message. */
export function validateToolArgs(def: ToolDefinition, args: unknown): string | null {
  if (!isObjectValue(args)) return "Аргументы tool должны быть JSON-объектом";
  const schema = def.schema;
  const props = schema.properties;
  for (const name of schema.required) {
    if (!has(args, name)) return `Отсутствует обязательный аргумент: ${name}`;
  }
  for (const key of Object.keys(args)) {
    const descriptor = has(props, key) ? props[key] : undefined;
    if (!descriptor) {
      if (schema.additionalProperties !== false) continue;
      const names = Object.keys(props);
      return names.length > 0
        ? `Неизвестный аргумент: ${key}. Допустимые: ${names.join(", ")}`
        : `Неизвестный аргумент: ${key}. Аргументов у этого tool нет`;
    }
    const value = args[key];
    if (value === null) continue;
    const problem = valueProblem(descriptor, value);
    if (problem) return `Аргумент ${key} ${problem}`;
    const items = descriptor.items;
    if (descriptor.type === "array" && items?.properties && Array.isArray(value)) {
      const itemProps = items.properties;
      for (let i = 0; i < value.length; i++) {
        const label = `${key}[${i}]`;
        const element = value[i];
        if (!isObjectValue(element)) return `${label} должен быть объектом`;
        for (const name of items.required ?? []) {
          if (!has(element, name)) return `${label}: отсутствует обязательный аргумент ${name}`;
        }
        for (const elementKey of Object.keys(element)) {
          const inner = has(itemProps, elementKey) ? itemProps[elementKey] : undefined;
          const innerValue = element[elementKey];
          if (!inner || innerValue === null || innerValue === undefined) continue;
          const innerProblem = valueProblem(inner, innerValue);
          if (innerProblem) return `${label}: ${elementKey} ${innerProblem}`;
        }
      }
    }
  }
  return null;
}

// Two reusable rows: name repair runs once per unknown call over every
// catalog name, and fresh arrays per candidate would dominate its cost.
let rowA = new Int32Array(64);
let rowB = new Int32Array(64);

/**
 * The Levenshtein distance of two names, or `cap` when it is `cap` or more.
 * Only the cells within `cap` of the diagonal can stay below it, so each row
 * computes just that band; a row whose band is all at `cap` ends the search.
 */
export function editDistance(a: string, b: string, cap: number): number {
  const la = a.length;
  const lb = b.length;
  if (Math.abs(la - lb) >= cap) return cap;
  if (rowA.length <= lb + 1) {
    rowA = new Int32Array(lb + 2);
    rowB = new Int32Array(lb + 2);
  }
  let prev = rowA;
  let curr = rowB;
  for (let j = 0; j <= lb; j++) prev[j] = j < cap ? j : cap;
  prev[lb + 1] = cap;
  for (let i = 1; i <= la; i++) {
    const lo = Math.max(1, i - cap + 1);
    const hi = Math.min(lb, i + cap - 1);
    curr[0] = i < cap ? i : cap;
    if (lo > 1) curr[lo - 1] = cap;
    let rowMin = curr[0];
    const ca = a.charCodeAt(i - 1);
    for (let j = lo; j <= hi; j++) {
      const del = prev[j] + 1;
      const ins = curr[j - 1] + 1;
      const sub = prev[j - 1] + (ca === b.charCodeAt(j - 1) ? 0 : 1);
      const v = del < ins ? (del < sub ? del : sub) : ins < sub ? ins : sub;
      curr[j] = v;
      if (v < rowMin) rowMin = v;
    }
    curr[hi + 1] = cap;
    if (rowMin >= cap) return cap;
    const t = prev;
    prev = curr;
    curr = t;
  }
  return prev[lb] < cap ? prev[lb] : cap;
}

/** The first candidate at the smallest edit distance within the limit, or null. */
export function nearestToolName(name: unknown, candidates: readonly string[]): string | null {
  if (typeof name !== "string") return null;
  let limit = Math.max(2, Math.floor(name.length / 4)) + 1;
  let best: string | null = null;
  for (const candidate of candidates) {
    if (typeof candidate !== "string") continue;
    const distance = editDistance(name, candidate, limit);
    if (distance < limit) {
      best = candidate;
      limit = distance;
      if (distance === 0) break;
    }
  }
  return best;
}
