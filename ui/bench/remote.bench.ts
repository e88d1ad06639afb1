// Side-by-side runs of the phone remote's page work: `npx vitest bench --run bench/remote.bench.ts`
// in ui/. Targets:
// - publishing phone task views for 50 chats on one change costs at most 2x one JSON.stringify of
//   the same 50 views;
// - draining 200 queued inbox commands against the fake backend costs, per command, at most 2x one
//   bare `api_request` round trip to the same backend in the same run (divide the drain's mean by
//   200). The shell's `api_request` is stood in for by one HTTP request per call, the same for both
//   sides. Needs build/release/testing/fake_backend/velora-fake-backend (or VELORA_FAKE_BACKEND);
//   without it that group is skipped.

import { afterAll, bench, describe } from "vitest";
import type { PanelTaskRecord } from "../src/panel-bridge/types";
import { apiRequest } from "../src/platform/backend";
import { Hub, HubChain } from "../src/remote/hub";
import { PhoneInbox } from "../src/remote/inbox";
import { ViewPublisher, buildPhoneTaskView, phoneTaskOf, type PhoneChat } from "../src/remote/views";
import { fakeBackendBuilt, startFakeBackend } from "../src/testing/fakeBackend";
import { installFakeShell } from "../src/testing/fakeShell";

// ---- publishing -------------------------------------------------------------------------------

function task(id: string, status: string, round: number): PanelTaskRecord {
  const logs = [];
  const toolCalls = [];
  for (let i = 0; i < 200; i++) {
    logs.push({ kind: i % 2 ? "observation" : "tool", title: `Шаг ${i}: прочитала файл отчёта`, toolCall: { callId: `${id}-${i >> 1}`, name: "read_file" } });
    toolCalls.push({ call: { id: `${id}-${i}`, name: "read_file", args: { path: `/home/u/w/f${i}.txt` } }, result: { ok: true, data: { size: i } } });
  }
  return {
    id,
    title: `Отчёт ${id}`,
    request: "Разбери папку с отчётами и сведи итоги в таблицу",
    status,
    startedAt: "2026-12-16T10:00:00Z",
    finishedAt: status === "completed" ? "2026-12-16T10:05:00Z" : undefined,
    remote: { channel: "telegram", linkId: "L1" },
    plan: [{ title: `Свести итоги ${round}`, status: "active" }],
    logs,
    toolCalls,
    summary: status === "completed" ? "Готово: **12** файлов." : null,
    amendments: [],
  };
}

const statuses = ["running", "completed", "queued", "failed", "running"];
function chats(round: number, changed: number): PhoneChat[] {
  return Array.from({ length: 50 }, (_, i) => ({
    chatId: `c${i}`,
    title: `Чат ${i}`,
    updatedAt: 50 - i,
    messages: [{ id: "m", task: base[i] && i !== changed ? base[i] : task(`t${i}`, statuses[i % statuses.length], round) }],
    runningMessageId: statuses[i % statuses.length] === "running" ? "m" : null,
    queuedMessageId: null,
    permission: null,
    question: null,
  }));
}
const base: PanelTaskRecord[] = [];
for (const chat of chats(0, -1)) base.push(chat.messages[0].task as PanelTaskRecord);

const publisher = new ViewPublisher({ chain: new HubChain(() => undefined), post: async () => undefined, storeResults: () => undefined, log: () => undefined });
publisher.offer(chats(0, -1));
// The chat list after each change, made beforehand: one chat's task replaced per round.
const rounds = Array.from({ length: 100 }, (_, r) => chats(r + 1, r % 50));
let round = 0;
const now = Date.parse("2026-12-16T12:00:00Z");
const views = chats(0, -1).map((chat) => buildPhoneTaskView(chat, phoneTaskOf(chat)!, now));

describe("phone task views for 50 chats on one change", () => {
  bench("ViewPublisher.offer after one chat changed", () => {
    publisher.offer(rounds[round++ % rounds.length]);
  });
  bench("JSON.stringify of the same 50 views", () => {
    JSON.stringify(views);
  });
});

// ---- inbox drain against the fake backend -----------------------------------------------------

const backend = fakeBackendBuilt ? await startFakeBackend() : null;
if (backend) backend.answer(installFakeShell());
afterAll(() => backend?.stop());

const inbox = new PhoneInbox(new Hub(), new HubChain(() => undefined), {
  chats: () => [],
  submit: async () => ({ status: "rejected", message: "" }),
  steer: async () => ({ status: "rejected", message: "" }),
  stop: () => undefined,
  openTasks: () => [],
  record: () => undefined,
  log: () => undefined,
});
const commands = Array.from({ length: 200 }, (_, i) => ({ kind: i % 2 ? "status" : "stop", target: { chatId: `gone-${i}` }, via: { channel: "app" } }));

(backend ? describe : describe.skip)("inbox drain against the fake backend", () => {
  bench("drain of 200 queued commands (divide by 200)", async () => {
    await fetch(`${backend!.base}/_control/remote/inbox`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ commands }) });
    await inbox.drain();
  });
  bench("one bare api_request round trip", async () => {
    await apiRequest("GET", "/remote/v1/state");
  });
});
