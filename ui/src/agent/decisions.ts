// The JSON decision form a model may write its step in, and the repair of a
// native tool call's argument text.

export interface Decision {
  plan?: string[];
  step?: string;
  action?: { tool: string; args: Record<string, unknown> };
  final?: { summary: string; artifacts?: Array<{ path: string; [field: string]: unknown }> };
}

export type ParsedText = { kind: "plain" } | { kind: "decision"; decision: Decision } | { kind: "error"; error: string };

const FENCE_START = /^\s*(?:```(?:json)?\s*)?/i;

export function parseDecision(text: string): ParsedText {
  const rest = text.replace(FENCE_START, "");
  if (!rest.startsWith("{")) return { kind: "plain" };
  const trimmed = text.trim();
  let json: string;
  if (trimmed.startsWith("{")) json = trimmed;
  else {
    const fenced = /```(?:json)?\s*([\s\S]*?)```/i.exec(trimmed);
    if (fenced) json = fenced[1].trim();
    else {
      const first = trimmed.indexOf("{");
      const last = trimmed.lastIndexOf("}");
      json = last > first ? trimmed.slice(first, last + 1) : trimmed.slice(first);
    }
  }
  let value: unknown;
  try {
    value = JSON.parse(json);
  } catch (error) {
    return { kind: "error", error: `Модель вернула невалидный JSON: ${errorMessage(error)}` };
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return { kind: "error", error: "Ответ модели должен быть JSON-объектом" };
  const o = value as Record<string, unknown>;
  if (!("action" in o) && !("final" in o)) return { kind: "plain" };
  const decision: Decision = {};
  if (o.plan !== null && o.plan !== undefined) {
    const plan = typeof o.plan === "string" ? [o.plan] : o.plan;
    if (!Array.isArray(plan) || !plan.every((p) => typeof p === "string")) return { kind: "error", error: "Некорректный формат plan: нужен массив строк" };
    decision.plan = plan as string[];
  }
  if (o.step !== null && o.step !== undefined) {
    if (typeof o.step !== "string") return { kind: "error", error: "Некорректный формат step: нужна строка" };
    decision.step = o.step;
  }
  if ("action" in o && o.action !== undefined && o.action !== null) {
    const a = o.action as Record<string, unknown>;
    if (!a || typeof a !== "object" || Array.isArray(a) || typeof a.tool !== "string" || a.tool === "" || !isObject(a.args)) {
      return { kind: "error", error: "Некорректный формат action" };
    }
    decision.action = { tool: a.tool, args: a.args as Record<string, unknown> };
  } else if ("action" in o && !("final" in o)) {
    return { kind: "error", error: "Некорректный формат action" };
  }
  if ("final" in o && o.final !== undefined) {
    const f = typeof o.final === "string" ? { summary: o.final } : o.final;
    if (!isObject(f) || typeof (f as Record<string, unknown>).summary !== "string") {
      return { kind: "error", error: 'Некорректный формат final: нужен объект {"summary":"текст итога"}' };
    }
    const fin = f as Record<string, unknown>;
    const artifacts = fin.artifacts;
    if (artifacts !== undefined && artifacts !== null && !Array.isArray(artifacts)) {
      return { kind: "error", error: "Некорректный формат final.artifacts: нужен массив файлов" };
    }
    decision.final = {
      summary: fin.summary as string,
      artifacts: Array.isArray(artifacts)
        ? (artifacts.filter((a) => isObject(a) && typeof (a as { path?: unknown }).path === "string") as Array<{ path: string }>)
        : undefined,
    };
  }
  return { kind: "decision", decision };
}

function isObject(v: unknown): v is Record<string, unknown> {
  return !!v && typeof v === "object" && !Array.isArray(v);
}

function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/**
 * Where a JSON text stops being valid, by our own scan: the page's engine
 * reports parse errors without a position, so the excerpt cannot come from
 * its message. Null when the text is valid JSON.
 */
export function jsonErrorPosition(text: string): number | null {
  let i = 0;
  const n = text.length;
  const ws = () => {
    while (i < n && (text[i] === " " || text[i] === "\t" || text[i] === "\n" || text[i] === "\r")) i++;
  };
  const fail = (at: number): never => {
    throw at;
  };
  const lit = (word: string) => {
    if (text.startsWith(word, i)) i += word.length;
    else fail(i);
  };
  const str = () => {
    i++;
    while (i < n) {
      const c = text.charCodeAt(i);
      if (c === 34) {
        i++;
        return;
      }
      if (c < 0x20) fail(i);
      if (c === 92) {
        const e = text[i + 1];
        if (e === "u") {
          if (!/^[0-9a-fA-F]{4}$/.test(text.slice(i + 2, i + 6))) fail(i + 2);
          i += 6;
        } else if (e !== undefined && '"\\/bfnrt'.includes(e)) i += 2;
        else fail(i + 1);
      } else i++;
    }
    fail(n);
  };
  const num = () => {
    const m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i, i + 400));
    if (!m || m[0] === "" || m[0] === "-") fail(i);
    i += m![0].length;
  };
  const value = (depth: number): void => {
    if (depth > 10_000) fail(i);
    ws();
    const c = text[i];
    if (c === "{") {
      i++;
      ws();
      if (text[i] === "}") {
        i++;
        return;
      }
      for (;;) {
        ws();
        if (text[i] !== '"') fail(i);
        str();
        ws();
        if (text[i] !== ":") fail(i);
        i++;
        value(depth + 1);
        ws();
        if (text[i] === ",") {
          i++;
          continue;
        }
        if (text[i] === "}") {
          i++;
          return;
        }
        fail(i);
      }
    }
    if (c === "[") {
      i++;
      ws();
      if (text[i] === "]") {
        i++;
        return;
      }
      for (;;) {
        value(depth + 1);
        ws();
        if (text[i] === ",") {
          i++;
          continue;
        }
        if (text[i] === "]") {
          i++;
          return;
        }
        fail(i);
      }
    }
    if (c === '"') return str();
    if (c === "t") return lit("true");
    if (c === "f") return lit("false");
    if (c === "n") return lit("null");
    num();
  };
  try {
    value(0);
    ws();
    return i < n ? i : null;
  } catch (at) {
    return typeof at === "number" ? at : 0;
  }
}

/** Mends the usual slips of a model's argument text; null when nothing could be mended. */
export function repairArgumentText(text: string): string | null {
  let t = text.trim();
  t = t.replace(/^```(?:json)?\s*/i, "").replace(/\s*```$/, "");
  let out = "";
  let inString = false;
  let escaped = false;
  const stack: string[] = [];
  for (let i = 0; i < t.length; i++) {
    const c = t[i];
    if (inString) {
      if (escaped) {
        escaped = false;
        out += c;
      } else if (c === "\\") {
        escaped = true;
        out += c;
      } else if (c === '"') {
        inString = false;
        out += c;
      } else if (c === "\n") out += "\\n";
      else if (c === "\r") out += "\\r";
      else if (c === "\t") out += "\\t";
      else out += c;
      continue;
    }
    if (c === '"') inString = true;
    else if (c === "{" || c === "[") stack.push(c);
    else if (c === "}" || c === "]") stack.pop();
    else if (c === ",") {
      const after = /^\s*([}\]])/.exec(t.slice(i + 1));
      if (after) continue;
    }
    out += c;
  }
  if (inString) return null;
  if (stack.length === 1 && stack[0] === "{" && /["\]}]\s*$/.test(out)) out = `${out.trimEnd()}}`;
  return out === text ? null : out;
}

export type ParsedArguments = { ok: true; args: Record<string, unknown>; repaired: boolean } | { ok: false; error: string };

const QUOTE_ADVICE =
  'Частая причина — неэкранированная кавычка " внутри текста (пиши \\" или «ёлочки»). Большой текст отправляй частями.';

/** The arguments of a native tool call, repaired when they can be. */
export function parseToolArguments(raw: unknown): ParsedArguments {
  if (raw !== null && typeof raw === "object") {
    if (Array.isArray(raw)) return { ok: false, error: "Аргументы tool должны быть JSON-объектом" };
    return { ok: true, args: raw as Record<string, unknown>, repaired: false };
  }
  const text = typeof raw === "string" ? raw : raw === undefined || raw === null ? "" : String(raw);
  const source = text.trim() === "" ? "{}" : text;
  let value: unknown;
  let repaired = false;
  // A model's arguments often need the repair below; the thrown parse error is only a signal
  // here, and capturing its stack costs more than the parse itself.
  const stackLimit = Error.stackTraceLimit;
  Error.stackTraceLimit = 0;
  try {
    value = JSON.parse(source);
  } catch (first) {
    const mended = repairArgumentText(source);
    const attempt = mended ?? source;
    try {
      value = JSON.parse(attempt);
      repaired = mended !== null;
    } catch (error) {
      const message = errorMessage(error).replace(/\.$/, "");
      let text2 = `Невалидные аргументы tool: ${message}.`;
      const at = jsonErrorPosition(attempt);
      if (at !== null) text2 += ` Место: «…${attempt.slice(Math.max(0, at - 40), at)}${attempt.slice(at, at + 20)}…».`;
      void first;
      return { ok: false, error: `${text2} ${QUOTE_ADVICE}` };
    }
  } finally {
    Error.stackTraceLimit = stackLimit;
  }
  if (!isObject(value)) return { ok: false, error: "Аргументы tool должны быть JSON-объектом" };
  return { ok: true, args: value, repaired };
}
