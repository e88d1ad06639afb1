// Side-by-side runs of the billing arithmetic: `npx vitest bench --run bench/billing.bench.ts` in ui/.
// Targets: grouping 10,000 usage rows over 500 local chats costs at most 3x one plain pass summing the
// same rows' credits per task; the domain typo suggestion over the 20 listed domains stays under 1 ms
// per keystroke (a whole typed address, one keystroke at a time, is measured).

import { bench, describe } from "vitest";
import { groupUsage, localTaskMap, type ChatLikeForCredits, type UsageRow } from "../src/billing/credits";
import { suggestEmailDomain } from "../src/billing/emailTypo";

const now = Date.UTC(2026, 4, 20, 12);
const DAY = 86_400_000;

const chats: ChatLikeForCredits[] = Array.from({ length: 500 }, (_, c) => ({
  id: `chat-${c}`,
  title: `Задача ${c}`,
  messages: Array.from({ length: 16 }, (_, t) => ({
    task: {
      id: `task-${c}-${t}`,
      status: t % 7 === 0 ? "failed" : "completed",
      startedAt: new Date(now - ((c * 16 + t) % 30) * DAY).toISOString(),
      workMs: 30_000 + t * 1000,
      creditsUsed: 5 + (t % 9),
      creditsWrittenOff: t % 11 === 0 ? 2 : 0,
    },
  })),
}));
const map = localTaskMap(chats);

// 8,000 rows of local tasks and 2,000 of tasks no chat holds.
const rows: UsageRow[] = Array.from({ length: 10_000 }, (_, i) => {
  const local = i < 8_000;
  return {
    task_id: local ? `task-${i % 500}-${Math.floor(i / 500) % 16}` : `remote-${i}`,
    created_at: now - (i % 30) * DAY - i,
    credits_used: 1 + (i % 13),
    duration_ms: 20_000,
    status: ["completed", "failed", "stopped", "running", "cost_limit"][i % 5],
    this_device: i % 2 === 0,
  };
});

describe("usage grouping of 10,000 rows over 500 chats", () => {
  bench("grouping", () => {
    groupUsage(rows, map, now);
  });
  bench("plain pass summing the rows per task", () => {
    const sums = new Map<string, number>();
    for (const r of rows) sums.set(r.task_id, (sums.get(r.task_id) ?? 0) + (r.credits_used as number));
  });
});

const typed = "ivan.petrov@gmial.con";
describe("domain typo suggestion", () => {
  bench("one keystroke (mean over a typed address)", () => {
    for (let i = 1; i <= typed.length; i++) suggestEmailDomain(typed.slice(0, i));
  });
});
