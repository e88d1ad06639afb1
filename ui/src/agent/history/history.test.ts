import { describe, expect, it } from "vitest";
import {
  actionLog,
  capResult,
  compressMessages,
  cutMiddle,
  replaceRejectedResults,
  REJECTED_RESULT_TEXT,
  shortenStructure,
  sizeOf,
  SUMMARY_HEADER,
  type ChatMessage,
} from ".";
import type { ToolCallEntry } from "../runtime/task";

describe("cutting texts and structures", () => {
  it("keeps the head and tail and counts what was left out", () => {
    const text = "a".repeat(70) + "b".repeat(60) + "c".repeat(30);
    const cut = cutMiddle(text, 100, "; x");
    expect(cut).toBe(`${"a".repeat(70)}…[пропущено символов: 60; x]…${"c".repeat(30)}`);
    expect(cutMiddle("short", 100)).toBe("short");
  });

  it("never splits a surrogate pair at either cut", () => {
    const text = "😀".repeat(50);
    const cut = cutMiddle(text, 11);
    expect(cut).not.toMatch(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/);
  });

  it("lists keep 60 items, objects 80 keys, nesting stops at depth 6", () => {
    const list = shortenStructure(Array.from({ length: 61 }, (_, i) => i), 100) as unknown[];
    expect(list).toHaveLength(61);
    expect(list[60]).toBe("[1 more items omitted]");
    const wide = shortenStructure(Object.fromEntries(Array.from({ length: 85 }, (_, i) => [`k${i}`, i])), 100) as Record<string, unknown>;
    expect(Object.keys(wide)).toHaveLength(81);
    expect(wide._omitted_keys).toBe(5);
    expect(shortenStructure({ a: { b: { c: { d: { e: { f: { g: 1 } } } } } } }, 100)).toEqual({ a: { b: { c: { d: { e: { f: "[nested data omitted]" } } } } } });
  });
});

describe("capping a tool result", () => {
  it("a 13,000-character text of a normal tool keeps 6,000 of it", () => {
    const text = capResult({ ok: true, data: { content: "я".repeat(13_000) } }, 12_000);
    const content = (JSON.parse(text) as { data: { content: string } }).data.content;
    expect(content.replace(/…\[пропущено символов: \d+\]…/, "")).toHaveLength(6_000);
    expect(content).toContain("…[пропущено символов: 7000]…");
  });

  it("read_pdf keeps texts up to 46,000 characters", () => {
    const text = capResult({ ok: true, data: { text: "п".repeat(100_000) } }, 48_000);
    expect(text.length).toBeLessThanOrEqual(48_000);
    expect(text).toContain("…[пропущено символов: 54000]…");
  });

  it("too many texts become a preview, and a tiny cap only the size", () => {
    const result = { ok: true, data: Array.from({ length: 50 }, () => "z".repeat(5_000)) };
    const preview = JSON.parse(capResult(result, 12_000)) as Record<string, unknown>;
    expect(preview.truncated).toBe(true);
    expect(typeof preview.preview).toBe("string");
    expect(JSON.stringify(preview).length).toBeLessThanOrEqual(12_000);
    expect(JSON.parse(capResult({ ok: false, error: "e".repeat(500), data: "d".repeat(500) }, 60))).toEqual({
      ok: false,
      truncated: true,
      original_chars: expect.any(Number),
    });
  });
});

function entry(i: number, ok = true): ToolCallEntry {
  return { call: { id: `c${i}`, name: "read_file", args: { path: `/home/a/${i}.txt` } }, result: ok ? { ok: true } : { ok: false, error: "нет" }, durationMs: 1 };
}

function conversation(steps: number, resultChars: number): { messages: ChatMessage[]; entries: ToolCallEntry[] } {
  const messages: ChatMessage[] = [
    { role: "system", content: "правила" },
    { role: "user", content: "Задача пользователя:\nотчёт" },
  ];
  const entries: ToolCallEntry[] = [];
  for (let i = 0; i < steps; i++) {
    messages.push({ role: "assistant", content: null, tool_calls: [{ id: `c${i}`, type: "function", function: { name: "read_file", arguments: "{}" } }] });
    messages.push({ role: "tool", tool_call_id: `c${i}`, name: "read_file", content: "x".repeat(resultChars) });
    entries.push(entry(i));
  }
  return { messages, entries };
}

describe("the action log", () => {
  it("one line per call; with a limit the newest fit and the rest are counted", () => {
    expect(actionLog([])).toBe("- Исполненных native tools пока нет.");
    expect(actionLog([entry(1), entry(2, false)])).toBe('- read_file({"path":"/home/a/1.txt"}): ok\n- read_file({"path":"/home/a/2.txt"}): error=нет');
    const log = actionLog(Array.from({ length: 30 }, (_, i) => entry(i)), 500);
    const lines = log.split("\n");
    expect(lines[0]).toBe(`- Ранних вызовов опущено: ${30 - (lines.length - 1)}, ниже — последние ${lines.length - 1}.`);
    expect(lines.at(-1)).toContain("/home/a/29.txt");
  });
});

describe("compression", () => {
  const compress = (messages: ChatMessage[], entries: ToolCallEntry[], amendments: ChatMessage[] = []) =>
    compressMessages({ messages, base: messages.slice(0, 2), anchorLength: 2, entries, amendments });

  it("170,000 characters go unchanged; at 200,000 old big results are cut first", () => {
    const small = conversation(34, 5_000);
    expect(sizeOf(small.messages)).toBeLessThan(180_000);
    expect(compress(small.messages, small.entries)).toBeNull();
    const big = conversation(37, 5_000);
    expect(sizeOf(big.messages)).toBeGreaterThan(180_000);
    const out = compress(big.messages, big.entries)!;
    expect(out.anchorLength).toBe(2);
    expect(out.messages).toHaveLength(big.messages.length);
    expect(String(out.messages[3].content)).toContain("; старый результат сокращён при сжатии истории]…");
    expect(out.messages.at(-1)).toBe(big.messages.at(-1));
  });

  it("a rebuild puts the action log first and never starts the recent part with a tool message", () => {
    const { messages, entries } = conversation(200, 5_000);
    const amendment: ChatMessage = { role: "user", content: "Уточнение текущей задачи от пользователя:\nв PDF" };
    messages.splice(100, 0, amendment);
    const out = compress(messages, entries, [amendment])!;
    expect(out.anchorLength).toBe(3);
    expect(String(out.messages[2].content).startsWith(SUMMARY_HEADER)).toBe(true);
    expect(out.messages[3].role).toBe("assistant");
    expect(out.messages.at(-1)).toBe(amendment);
    expect(sizeOf(out.messages)).toBeLessThan(108_000 + 5_000);
  });

  it("a second pass over the same list gives the same result (the caches change nothing)", () => {
    const { messages, entries } = conversation(200, 5_000);
    const once = JSON.stringify(compress(messages, entries));
    const fresh = conversation(200, 5_000);
    expect(JSON.stringify(compress(messages, entries))).toBe(once);
    expect(JSON.stringify(compress(fresh.messages, fresh.entries))).toBe(once);
  });
});

describe("results the provider refused", () => {
  it("replaces the tool results after the last assistant message once", () => {
    const messages: ChatMessage[] = [
      { role: "tool", tool_call_id: "a", content: "old" },
      { role: "assistant", content: null },
      { role: "tool", tool_call_id: "b", content: "x" },
      { role: "tool", tool_call_id: "c", content: "y" },
    ];
    expect(replaceRejectedResults(messages)).toBe(2);
    expect(messages[3].content).toBe(REJECTED_RESULT_TEXT);
    expect(messages[0].content).toBe("old");
    expect(replaceRejectedResults(messages)).toBe(0);
  });
});
