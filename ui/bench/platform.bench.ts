// Side-by-side runs of the page platform's heavy paths against plain serialisation of the same
// data: `npx vitest bench --run bench/platform.bench.ts` in ui/. Targets: the trace of a task
// with 50,000 events (over the 4 MiB cap) costs at most 3x one JSON.stringify of the same
// document; describing 10,000 mixed failures at most 5x one JSON.stringify of each.

import { bench, describe } from "vitest";
import { buildTaskTrace } from "../src/errors/trace";
import type { TaskRecord } from "../src/errors/telemetry";
import { describeError } from "../src/platform/backend";

function bigTask(events: number): TaskRecord {
  const logs = [];
  const toolCalls = [];
  for (let i = 0; i < events; i++) {
    const at = new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString();
    if (i % 2 === 0) {
      logs.push({
        kind: i % 50 === 0 ? "error" : i % 7 === 0 ? "result" : "system",
        at,
        title: `Шаг ${i}: прочитала файл`,
        detail: `Строка ${i} ${"данные таблицы ".repeat(12)} Bearer abcdefghijklmnop${i}`,
        durationMs: i,
      });
    } else {
      toolCalls.push({
        call: { name: "write_file", args: { path: `/home/u/work/out-${i}.txt`, content: "текст ".repeat(20), overwrite: true } },
        result: { ok: i % 11 !== 0, error: i % 11 === 0 ? "Permission denied (os error 13)" : null, artifacts: [{ name: `out-${i}.txt` }] },
        durationMs: 3,
      });
    }
  }
  return { id: "t-bench", request: "Разбери отчёты", status: "failed", logs, toolCalls };
}

const task = bigTask(50_000);
// The peer: the same document, whole, serialised once.
const whole = { ...buildTaskTrace(task, Number.MAX_SAFE_INTEGER) };

describe("task trace of 50,000 events", () => {
  bench("buildTaskTrace (capped at 4 MiB)", () => {
    buildTaskTrace(task);
  });
  bench("JSON.stringify of the same document", () => {
    JSON.stringify(whole);
  });
});

const failures: unknown[] = [];
for (let i = 0; i < 10_000; i++) {
  switch (i % 5) {
    case 0:
      failures.push({ code: "rate_limited", message: "Слишком часто", status: 429, details: { retryAfterSeconds: i % 60 } });
      break;
    case 1:
      failures.push({ code: "free_seat_unavailable", message: `Мест нет до завтра, осталось ${i} заявок.`, status: 403 });
      break;
    case 2:
      failures.push(new Error(`No such file or directory (os error 2): /home/u/f${i}.xlsx`));
      break;
    case 3:
      failures.push(`unexpected failure number ${i}`);
      break;
    default:
      failures.push({ nested: { value: i, list: [1, 2, 3] } });
  }
}

describe("describing 10,000 mixed failures", () => {
  bench("describeError of each", () => {
    for (const failure of failures) describeError(failure);
  });
  bench("JSON.stringify of each", () => {
    for (const failure of failures) JSON.stringify(failure instanceof Error ? { message: failure.message } : failure);
  });
});
