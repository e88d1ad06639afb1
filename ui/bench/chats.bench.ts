// Side-by-side runs of the chat store's save path against plain serialisation of the same data:
// `npx vitest bench --run bench/chats.bench.ts` in ui/. Targets: slimming and serialising 100
// chats x 50 tasks x 200 tool calls costs at most 3x one JSON.stringify of the same list; the save
// ladder on a 12,000,000-character chat at most 5x one JSON.stringify of it; a burst of 50 saves
// writes each changed chat once (counted, and the run fails otherwise). Reading the same 100 chats'
// texts as an earlier build wrote them (their names put in the shown form) costs at most 1.5x
// reading them as this build writes them.

import { bench, describe } from "vitest";
import { normaliseChats } from "../src/chats/normalise";
import { parseChats } from "../src/chats/preload";
import { ChatList, serialiseForDisk } from "../src/chats/store";
import type { ChatRecord, ChatTask, MessageRecord } from "../src/chats/types";

function toolCalls(n: number, seed: number): ChatTask["toolCalls"] {
  const calls: ChatTask["toolCalls"] = [];
  for (let i = 0; i < n; i++) {
    calls.push({
      call: { id: `c${seed}-${i}`, name: i % 3 ? "read_file" : "write_file", args: { path: `/home/u/w/f${i}.txt` } },
      result: { ok: i % 17 !== 0, data: { size: i, lines: 12 }, error: i % 17 ? undefined : "Permission denied" },
      durationMs: 4,
    });
  }
  return calls;
}

function task(id: string, calls: number): ChatTask {
  return {
    id,
    title: "Разбор",
    request: "Разбери папку с отчётами",
    amendments: [],
    plan: [],
    logs: [{ id: `${id}-l`, at: "2026-01-01T00:00:00Z", kind: "system", title: "Начала", detail: "подробности ".repeat(20) }],
    toolCalls: toolCalls(calls, id.length),
    provider: "velora",
    model: "auto",
    usage: { inputTokens: 1, cachedInputTokens: 0, outputTokens: 1 },
    startedAt: "2026-01-01T00:00:00Z",
    finishedAt: "2026-01-01T00:01:00Z",
    status: "completed",
    source: "main",
    events: [],
    heartbeatAt: "",
    artifacts: [],
    summary: "Готово",
    fileChanges: [],
  } as ChatTask;
}

function chat(id: string, tasks: number, calls: number, content = "сделай"): ChatRecord {
  const messages: MessageRecord[] = [];
  for (let i = 0; i < tasks; i++) {
    messages.push({ id: `${id}-u${i}`, role: "user", content, createdAt: "2026-01-01T00:00:00Z" });
    messages.push({ id: `${id}-a${i}`, role: "assistant", content: "", createdAt: "2026-01-01T00:00:00Z", task: task(`${id}-t${i}`, calls) });
  }
  return { id, title: id, titleSource: "local", createdAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-01T00:00:00Z", messages };
}

// Fresh records each round, so no cached slimming is measured.
const fresh = (c: ChatRecord): ChatRecord => ({ ...c, messages: c.messages.map((m) => (m.task ? { ...m, task: { ...m.task } } : m)) });

const many = Array.from({ length: 100 }, (_, i) => chat(`chat-${i}`, 50, 200));
const options = { iterations: 2, warmupIterations: 0, time: 0, warmupTime: 0 };

describe("100 chats x 50 tasks x 200 tool calls", () => {
  bench("slim and serialise every chat for the store", () => {
    for (const c of many) serialiseForDisk(fresh(c));
  }, options);
  bench("JSON.stringify of the same list", () => {
    JSON.stringify(many);
  }, options);
});

// The stored texts as a start reads them; in one chat in ten a request attaches a file whose name
// literally holds an escape's text.
const earlierTexts = many.map((c, n) =>
  serialiseForDisk(n % 10 ? c : { ...c, messages: c.messages.map((m, i) => (i === 0 ? { ...m, content: `${m.content}\n\nПрикреплено:\n- /home/u/w/a\\xE9.txt` } : m)) }),
);
const markedTexts = earlierTexts.map((text) => text.replace(/^\{/, '{"nameForm":"shown",'));
const read = (texts: string[]) => {
  if (normaliseChats(parseChats(texts).chats, new Map()).length !== 100) throw new Error("a chat was lost");
};

describe("reading 100 chats x 50 tasks x 200 tool calls from their stored texts", () => {
  bench("as an earlier build wrote them", () => read(earlierTexts), options);
  bench("as this build writes them", () => read(markedTexts), options);
});

// Long requests make the chat big even after slimming: it is written whole.
const huge = chat("huge", 60, 20, "запрос ".repeat(28_600));
if (JSON.stringify(huge).length < 12_000_000) throw new Error("the big chat is too small");

describe("a 12,000,000-character chat", () => {
  bench("serialise it whole for the store", () => {
    const text = serialiseForDisk(fresh(huge));
    if (text.length < 12_000_000) throw new Error("not written whole");
  }, options);
  bench("JSON.stringify of it", () => {
    JSON.stringify(huge);
  }, options);
});

describe("a burst of 50 saves", () => {
  bench("each changed chat written once", async () => {
    const written = new Map<string, number>();
    let release: () => void = () => undefined;
    const gate = new Promise<void>((resolve) => (release = resolve));
    let first = true;
    const list = new ChatList({
      preload: { diskStore: true, chats: Array.from({ length: 10 }, (_, i) => chat(`b${i}`, 1, 1)) },
      backend: {
        async write(id) {
          written.set(id, (written.get(id) ?? 0) + 1);
          if (first) {
            first = false;
            await gate;
          }
        },
        async index() {},
      },
    });
    const saves: Promise<void>[] = [];
    for (let i = 0; i < 50; i++) {
      list.renameChat(`b${i % 5}`, `имя ${i}`);
      saves.push(list.saveNow());
    }
    release();
    await Promise.all(saves);
    // The first save writes the one chat changed by then; the burst behind it collapses into one
    // write of the 5 changed chats, and a chat nobody changed is never written.
    for (let i = 0; i < 10; i++) {
      const count = written.get(`b${i}`) ?? 0;
      const expected = i === 0 ? 2 : i < 5 ? 1 : 0;
      if (count !== expected) throw new Error(`chat b${i} written ${count} times`);
    }
  }, options);
});
