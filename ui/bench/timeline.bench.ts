// Side-by-side runs of the chat screen's heavy paths: `npx vitest bench --run bench/timeline.bench.ts`
// in ui/. Targets: the step groups and the opened task view of a task with 5,000 logs and 2,000
// tool calls cost at most 2x rendering the same logs as a flat list; a search keystroke over 100
// chats of 200 messages costs at most 3x a plain substring scan of the same texts, and under 16 ms.

import { createElement } from "react";
import { act, cleanup, render } from "@testing-library/react";
import { bench, describe } from "vitest";
import { TaskView } from "../src/workspace/timeline/TaskView";
import { buildStepGroups } from "../src/workspace/timeline/steps";
import { searchChats } from "../src/workspace/search/search";
import type { ChatLike, TaskLike } from "../src/workspace/types";

function bigTask(): TaskLike {
  const logs: NonNullable<TaskLike["logs"]> = [];
  const toolCalls: NonNullable<TaskLike["toolCalls"]> = [];
  const tools = ["read_file", "write_file", "list_directory", "xlsx_edit"];
  let call = 0;
  for (let i = 0; logs.length < 5_000; i++) {
    const at = new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString();
    if (call < 2_000 && i % 5 !== 4) {
      const id = `c${call}`;
      const name = tools[Math.floor(call / 3) % tools.length];
      logs.push({ id: `t${i}`, at, kind: "tool", title: name, detail: `{"path":"/home/u/work/file-${call}.txt"}`, toolCall: { callId: id, name, target: `file-${call}.txt` } });
      logs.push({ id: `o${i}`, at, kind: call % 17 === 0 ? "error" : "observation", title: "ok", detail: `Прочитано ${call} строк`, durationMs: 40, toolCall: { callId: id, name, target: null } });
      toolCalls.push({ call: { id, name, args: { path: `/home/u/work/file-${call}.txt` } }, result: { ok: true }, durationMs: 40 });
      call++;
    } else {
      logs.push({ id: `n${i}`, at, kind: i % 3 === 0 ? "result" : "system", title: `Заметка ${i}`, detail: "подробности шага" });
    }
  }
  return { id: "big", status: "completed", summary: "Готово", logs, toolCalls, startedAt: logs[0].at, finishedAt: logs[logs.length - 1].at };
}

const task = bigTask();

// jsdom renders slowly: a few rounds each keep the worker answering its runner.
const rounds = { time: 0, iterations: 4, warmupIterations: 1, warmupTime: 0 };

describe("task timeline: 5,000 logs, 2,000 calls", () => {
  bench("step groups and the opened task view", () => {
    buildStepGroups(task);
    const view = render(createElement(TaskView, { task, running: false }));
    act(() => (view.container.querySelector(".disclosure-toggle") as HTMLButtonElement).click());
    cleanup();
  }, rounds);
  bench("the same logs as a flat list", () => {
    render(
      createElement(
        "ul",
        null,
        (task.logs ?? []).map((l) => createElement("li", { key: l.id }, createElement("span", null, l.title), createElement("span", null, l.detail))),
      ),
    );
    cleanup();
  }, rounds);
});

const words = ["отчёт", "таблица", "счёт", "договор", "папка", "файлы", "письмо", "сумма", "клиент", "поставщик"];
const chats: ChatLike[] = Array.from({ length: 100 }, (_, c) => ({
  id: `c${c}`,
  title: `Задача ${c} ${words[c % words.length]}`,
  updatedAt: new Date(Date.UTC(2026, 0, 1, 0, c)).toISOString(),
  messages: Array.from({ length: 200 }, (_, m) => ({
    id: `c${c}m${m}`,
    role: m % 2 ? "assistant" : "user",
    content: `Сообщение ${m}: ${words[(c + m) % words.length]} и ${words[(c * 3 + m) % words.length]} ${"обычный текст сообщения ".repeat(4)}`,
    createdAt: new Date(Date.UTC(2026, 0, 1, 0, c, m)).toISOString(),
  })),
}));
const title = (c: ChatLike) => c.title ?? "";

describe("search keystroke: 100 chats x 200 messages", () => {
  bench("chat search", () => {
    searchChats(chats, "договор сумма", title);
  });
  bench("plain substring scan", () => {
    let n = 0;
    for (const chat of chats) for (const m of chat.messages ?? []) if ((m.content ?? "").toLowerCase().includes("договор")) n++;
    if (n < 0) throw new Error("unreachable");
  });
});
