// Side-by-side runs of the main window's panel snapshot against plain serialisation of the
// same bindings: `npx vitest bench --run bench/panel.bench.ts` in ui/. Targets: building the
// snapshot and its JSON text for 50 chats with long task logs costs at most 2x one
// JSON.stringify of the raw bindings (done on every main-window render); a burst of 20 size
// changes produces at most one panel_resize per animation frame (counted, and the run fails
// otherwise).

import { bench, describe } from "vitest";
import { buildPanelSnapshot } from "../src/panel-bridge/snapshot";
import type { ChatBinding, PanelTaskRecord } from "../src/panel-bridge/types";
import { SizeReporter } from "../src/panel/windowBehaviour";

function task(id: string, status: string): PanelTaskRecord {
  const logs = [];
  const toolCalls = [];
  for (let i = 0; i < 400; i++) {
    logs.push({ kind: i % 2 ? "observation" : "tool", title: `Шаг ${i}: прочитала файл отчёта`, toolCall: { callId: `${id}-${i >> 1}`, name: "read_file" } });
    toolCalls.push({ call: { id: `${id}-${i}`, name: "read_file", args: { path: `/home/u/w/f${i}.txt` } }, result: { ok: true, data: { size: i } } });
  }
  return {
    id,
    request: "Разбери папку с отчётами и сведи итоги в таблицу",
    status,
    plan: [
      { title: "Собрать файлы", status: "completed" },
      { title: "Свести итоги", status: "active" },
    ],
    logs,
    toolCalls,
    summary: "Готово: **12** файлов.",
    amendments: [],
    fileChanges: [{ key: `created:/w/${id}.xlsx`, kind: "created", path: `/w/${id}.xlsx` }],
  };
}

const statuses = ["running", "completed", "failed", "queued", "waiting_credits"];
const bindings: ChatBinding[] = Array.from({ length: 50 }, (_, i) => ({
  chatId: `c${i}`,
  title: `Чат ${i}`,
  updatedAt: 50 - i,
  messages: [{ id: "m", task: task(`t${i}`, statuses[i % statuses.length]) }],
  runningMessageId: i % 5 === 0 ? "m" : null,
  queuedMessageId: null,
  permission: null,
  question: null,
}));

describe("panel snapshot per main-window render", () => {
  bench("buildPanelSnapshot + JSON text", () => {
    JSON.stringify(buildPanelSnapshot({ tasks: bindings, chatId: "c0" }));
  });
  bench("JSON.stringify of the raw bindings", () => {
    JSON.stringify(bindings);
  });
});

describe("panel size reports", () => {
  bench("20 size changes in one frame", () => {
    const frames: (() => void)[] = [];
    let reports = 0;
    const reporter = new SizeReporter(
      () => ({ offsetWidth: 432, offsetHeight: 200 }),
      () => void reports++,
      (fn) => frames.push(fn),
      (id) => (frames[id - 1] = () => undefined),
    );
    for (let i = 0; i < 20; i++) reporter.changed();
    for (const frame of frames) frame();
    if (reports > 1) throw new Error(`${reports} panel_resize calls in one frame`);
  });
});
