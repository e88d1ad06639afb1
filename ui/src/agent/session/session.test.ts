import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installHarness, reply, type Harness } from "../testing/harness";
import type { ChatMessage } from "../history";
import {
  INTERRUPTED_TURN_TEXT,
  NOT_EXECUTED_TEXT,
  TurnLogWriter,
  compactSession,
  historyMessages,
  historySize,
  loadSession,
  parseSessionLog,
  serialiseSessionLog,
  type LegacyHistory,
  type SessionState,
  type SessionStore,
} from ".";

let h: Harness;
beforeEach(() => {
  h = installHarness();
});
afterEach(() => h.remove());

/** A session store over one text, as the native commands keep the file. */
function memoryStore(initial: string | null = null, failLoad?: string) {
  const log = { text: initial, writes: 0, appends: 0 };
  const store: SessionStore = {
    load: async () => {
      if (failLoad) throw failLoad;
      return log.text;
    },
    append: async (lines) => {
      log.appends++;
      log.text = (log.text ?? "") + lines;
    },
    write: async (content) => {
      log.writes++;
      log.text = content;
    },
  };
  return { log, store };
}

const call = (id: string, name: string, args: unknown = {}) => ({ id, type: "function" as const, function: { name, arguments: JSON.stringify(args) } });
const line = (v: unknown) => `${JSON.stringify(v)}\n`;

describe("session log format", () => {
  it("round trip, unreadable lines and other versions skipped", () => {
    const state: SessionState = {
      summary: "Раньше: отчёт",
      summarizedIds: ["t0"],
      memory: "Пользователь — бухгалтер",
      skills: ["files", "xlsx"],
      turns: [
        { id: "t1", status: "completed", messages: [{ role: "user", content: "Задача" }, { role: "assistant", content: null, tool_calls: [call("c1", "read_file", { path: "/a" })] }, { role: "tool", tool_call_id: "c1", name: "read_file", content: "{\"ok\":true}" }, { role: "assistant", content: "Готово" }] },
        { id: "t2", status: null, messages: [{ role: "user", content: "Ещё" }] },
      ],
    };
    const text = serialiseSessionLog(state);
    expect(parseSessionLog(text)).toEqual(state);
    const noisy = `не json\n${line({ v: 2, kind: "message", turn: "t9", message: { role: "user", content: "чужое" } })}\n${line({ v: 1, kind: "skills", skills: ["files", "nope", "files"] })}${text}${line({ v: 1, kind: "turn", turn: "zz", status: "completed" })}`;
    const parsed = parseSessionLog(noisy);
    expect(parsed.turns.map((t) => t.id)).toEqual(["t1", "t2"]);
    expect(parsed.skills).toEqual(["files", "xlsx"]);
  });

  it("history repairs missing tool results, stray results, an interrupted turn and repeated answers", () => {
    const state = parseSessionLog(
      [
        line({ v: 1, kind: "message", turn: "t1", message: { role: "user", content: "Сделай" } }),
        line({ v: 1, kind: "message", turn: "t1", message: { role: "tool", tool_call_id: "zz", name: "x", content: "лишний" } }),
        line({ v: 1, kind: "message", turn: "t1", message: { role: "assistant", content: null, tool_calls: [call("c1", "read_file"), call("c2", "list_directory")] } }),
        line({ v: 1, kind: "message", turn: "t1", message: { role: "tool", tool_call_id: "c2", name: "list_directory", content: "{}" } }),
        line({ v: 1, kind: "message", turn: "t1", message: { role: "assistant", content: "Черновик" } }),
        line({ v: 1, kind: "message", turn: "t1", message: { role: "assistant", content: "Итог" } }),
        line({ v: 1, kind: "turn", turn: "t1", status: "completed" }),
        line({ v: 1, kind: "message", turn: "t2", message: { role: "user", content: "Дальше" } }),
        line({ v: 1, kind: "message", turn: "t2", message: { role: "assistant", content: null, tool_calls: [call("c3", "write_file")] } }),
      ].join(""),
    );
    const messages = historyMessages(state);
    expect(messages.map((m) => [m.role, m.tool_call_id ?? null, m.content])).toEqual([
      ["user", null, "Сделай"],
      ["assistant", null, null],
      ["tool", "c2", "{}"],
      ["tool", "c1", JSON.stringify({ ok: false, error: NOT_EXECUTED_TEXT })],
      ["assistant", null, "Итог"],
      ["user", null, "Дальше"],
      ["assistant", null, null],
      ["tool", "c3", JSON.stringify({ ok: false, error: NOT_EXECUTED_TEXT })],
      ["assistant", null, INTERRUPTED_TURN_TEXT],
    ]);
  });

  it("the writer appends in order, keeps no reasoning, and ends with the summary, the turn and the skills", async () => {
    const { log, store } = memoryStore();
    // Earlier appends take longer: only the chain keeps the lines in order.
    let delay = 30;
    const slow: SessionStore = { ...store, append: (lines) => new Promise<void>((r) => setTimeout(() => void store.append(lines).then(r), (delay = Math.max(0, delay - 10)))) };
    const writer = new TurnLogWriter(slow, "chat-1", "t1");
    writer.add({ role: "system", content: "system" }, { role: "user", content: "Задача" }, { role: "assistant", content: null, reasoning_content: "секрет", tool_calls: [call("c1", "read_file")] } as ChatMessage);
    expect(writer.hasMessages).toBe(true);
    void writer.flush();
    writer.add({ role: "tool", tool_call_id: "c1", name: "read_file", content: "{}" });
    await writer.finish("completed", "  Готово  ", ["files"]);
    const state = parseSessionLog(log.text);
    expect(state.turns[0].messages.map((m) => m.role)).toEqual(["user", "assistant", "tool", "assistant"]);
    expect(state.turns[0].status).toBe("completed");
    expect(state.skills).toEqual(["files"]);
    expect(log.text).not.toContain("секрет");
  });
});

describe("loading a chat's log", () => {
  const legacy = (known: string[], after: LegacyHistory["messages"], last: string | null) => (isKnown: (id: string) => boolean): LegacyHistory => ({
    messages: known.some(isKnown) ? after : [{ role: "user", content: "всё сначала" }, ...after],
    anyKnown: known.some(isKnown),
    lastTaskId: last,
  });

  it("adds the chat's unknown messages as one completed turn by appending", async () => {
    const { log, store } = memoryStore(line({ v: 1, kind: "message", turn: "t1", message: { role: "user", content: "раз" } }) + line({ v: 1, kind: "turn", turn: "t1", status: "completed" }));
    const { state, reset } = await loadSession({ chatId: "c", store, memory: null as never, legacyHistory: legacy(["t1"], [{ role: "user", content: "два" }, { role: "assistant", content: "ок" }], "t2") });
    expect(reset).toBe(false);
    expect(state.turns.map((t) => [t.id, t.status])).toEqual([["t1", "completed"], ["t2", "completed"]]);
    expect(log.appends).toBe(1);
    expect(parseSessionLog(log.text).turns).toHaveLength(2);
  });

  it("a log of another chat history is reset and rewritten; a refused log starts empty", async () => {
    const foreign = memoryStore(line({ v: 1, kind: "message", turn: "x1", message: { role: "user", content: "чужое" } }));
    const { state } = await loadSession({ chatId: "c", store: foreign.store, memory: null as never, legacyHistory: legacy(["t1"], [], "t1") });
    expect(state.turns.map((t) => t.messages.map((m) => m.content))).toEqual([["всё сначала"]]);
    expect(foreign.log.writes).toBe(1);
    expect(foreign.log.text).not.toContain("чужое");

    const refused = memoryStore("ignored", "Файл памяти чата слишком большой: 40000000 байт");
    const loaded = await loadSession({ chatId: "c", store: refused.store, memory: null as never, legacyHistory: () => ({ messages: [], anyKnown: false, lastTaskId: null }) });
    expect(loaded).toMatchObject({ reset: true, state: { turns: [], summary: null } });
    expect(refused.log.text).toBe("");
  });
});

describe("compaction", () => {
  const turn = (id: string, size: number) => ({
    id,
    status: "completed",
    messages: [
      { role: "user" as const, content: `Задача пользователя:\nпросьба ${id}` },
      { role: "assistant" as const, content: null, tool_calls: [call(`c-${id}`, "read_file", { path: `/d/${id}.txt` })] },
      { role: "tool" as const, tool_call_id: `c-${id}`, name: "read_file", content: "[]" },
      { role: "assistant" as const, content: `итог ${id} ${"ж".repeat(size)}` },
    ],
  });

  it("a 90,000-character history keeps the newest 55,000-character turn; a short model summary gives way to the mechanical one", async () => {
    const state: SessionState = { summary: null, summarizedIds: [], skills: ["files"], memory: "m", turns: [turn("t1", 17_000), turn("t2", 17_000), turn("t3", 55_000)] };
    expect(historySize(state)).toBeGreaterThan(80_000);
    h.script("-session-summary", reply("слишком коротко"));
    const { log, store } = memoryStore();
    const result = await compactSession({ store }, state, { taskId: "t4", useModel: true });
    expect(result).toMatchObject({ summary: "mechanical", state: { summarizedIds: ["t1", "t2"], memory: null, skills: ["files"] } });
    expect(result!.state.turns.map((t) => t.id)).toEqual(["t3"]);
    expect(result!.state.summary).toContain("- Просьба: просьба t1\n  Действия: read_file({\"path\":\"/d/t1.txt\"})\n  Итог: итог t1");
    expect(result!.after).toBeLessThan(result!.before);
    expect(parseSessionLog(log.text)).toEqual(result!.state);
    expect(h.modelCalls().map((c) => [c.callId, c.model])).toEqual([["t4-session-summary", "auto:flash"]]);
  });

  it("a usable model summary is kept; a small history is left alone", async () => {
    const state: SessionState = { summary: "старое", summarizedIds: ["t0"], skills: [], memory: null, turns: [turn("t1", 50_000), turn("t2", 45_000)] };
    h.script("-session-summary", reply("1. Пользователь хочет отчёт по продажам за август.\n2. Сохранять рядом."));
    const { store } = memoryStore();
    const result = await compactSession({ store }, state, { taskId: "t3", useModel: true });
    expect(result).toMatchObject({ summary: "model", state: { summarizedIds: ["t0", "t1"] } });
    expect(result!.state.summary).toMatch(/^1\. Пользователь/);
    expect(String(h.modelCalls()[0].messages[1].content)).toMatch(/^Прежняя сводка:\nстарое\n\nРанние ходы разговора:\n### Ход 1/);
    expect(await compactSession({ store }, { ...state, turns: [turn("t1", 10)] }, { taskId: "t3", useModel: false })).toBeNull();
  });
});
