// @vitest-environment node
// Side by side: reading a chat's session log at the native size cap (parse,
// repair, the model's history) against one JSON.parse per line of the same
// text; the mechanical summary of a 1 MB history; the lock table draining
// 200 waiters.
import { bench, describe } from "vitest";
import { historyMessages, mechanicalSummary, parseSessionLog, serialiseSessionLog, type SessionState } from ".";
import { ToolResourceLocks } from "../queue/locks";

const CAP = 32 * 1024 * 1024;

function bigState(limit: number): SessionState {
  const state: SessionState = { summary: "Раньше: отчёты по продажам", summarizedIds: [], turns: [], skills: ["files", "xlsx"], memory: null };
  let size = 0;
  for (let t = 0; size < limit; t++) {
    const messages: SessionState["turns"][number]["messages"] = [{ role: "user", content: `Задача пользователя:\nсобери отчёт ${t}` }];
    for (let c = 0; c < 10; c++) {
      const id = `call_${t}_${c}`;
      messages.push({ role: "assistant", content: null, tool_calls: [{ id, type: "function", function: { name: "read_file", arguments: `{"path":"/home/anna/${id}.txt"}` } }] });
      messages.push({ role: "tool", tool_call_id: id, name: "read_file", content: JSON.stringify({ ok: true, data: { content: "строка отчёта ".repeat(100) } }) });
    }
    messages.push({ role: "assistant", content: `Готово ${t}` });
    state.turns.push({ id: `t${t}`, messages, status: t % 7 === 6 ? null : "completed" });
    size += JSON.stringify(messages).length;
  }
  return state;
}

const logText = (() => {
  let text = serialiseSessionLog(bigState(CAP / 2));
  // Multi-byte text: the native cap counts bytes, so stay under it in UTF-8.
  while (Buffer.byteLength(text) > CAP) text = text.slice(0, text.lastIndexOf("\n", text.length - 2) + 1);
  return text;
})();
const history1mb = bigState(1_000_000).turns;

describe("session log at the size cap", () => {
  bench("parse + repair + history", () => {
    historyMessages(parseSessionLog(logText));
  }, { iterations: 3, warmupIterations: 1 });
  bench("JSON.parse per line (baseline)", () => {
    const kept: unknown[] = [];
    for (const line of logText.split("\n")) if (line) kept.push(JSON.parse(line));
  }, { iterations: 3, warmupIterations: 1 });
});

describe("compaction", () => {
  bench("mechanical summary of a 1 MB history", () => {
    mechanicalSummary(history1mb, "прежняя сводка");
  });
});

describe("resource locks", () => {
  bench("200 waiters on one folder drained", async () => {
    const locks = new ToolResourceLocks();
    const call = { name: "write_file", args: { path: "/home/anna/общая/x.txt" } };
    let release = await locks.acquire({ taskId: "owner", taskTitle: "t", call });
    const waiting = Array.from({ length: 200 }, (_, i) => locks.acquire({ taskId: `w${i}`, taskTitle: "t", call }));
    for (const next of waiting) {
      release();
      release = await next;
    }
    release();
  });
});
