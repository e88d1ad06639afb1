// @vitest-environment node
// Side by side: the page's own work per step of the loop (compression of a
// 1 MB history, capping a 10-call batch, argument repair and checks, the
// system prompt) against one loopback model round trip to the fake backend.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, bench, describe } from "vitest";
import { applyArgAliases, coerceToolArgs, toolDefinition, toolsForGroups, validateToolArgs } from "../catalog";
import { parseToolArguments } from "./decisions";
import { capResult, compressMessages, resultCap, type ChatMessage } from "./history";
import { buildSystemMessage } from "./prompt";
import type { ToolCallEntry } from "./runtime/task";

const history: ChatMessage[] = [{ role: "system", content: "правила ".repeat(2_000) }, { role: "user", content: "Задача пользователя:\nсобери отчёт" }];
const entries: ToolCallEntry[] = [];
let n = 0;
while (JSON.stringify(history).length < 1_000_000) {
  const id = `call_${n++}`;
  history.push({ role: "assistant", content: null, tool_calls: [{ id, type: "function", function: { name: "read_file", arguments: `{"path":"/home/anna/${id}.txt"}` } }] });
  history.push({ role: "tool", tool_call_id: id, name: "read_file", content: JSON.stringify({ ok: true, data: { content: "строка отчёта ".repeat(600) } }) });
  entries.push({ call: { id, name: "read_file", args: { path: `/home/anna/${id}.txt` } }, result: { ok: true, data: {} }, durationMs: 5 });
}
const batch = Array.from({ length: 10 }, (_, i) => ({ name: "read_file", arguments: `{"path": "/home/anna/f${i}.txt",}`, result: { ok: true, data: { content: "x".repeat(30_000) } } }));
const tools = toolsForGroups(["files", "office"]);
const now = new Date();

function pageStep(): void {
  compressMessages({ messages: history, base: history.slice(0, 2), anchorLength: 2, entries, amendments: [] });
  for (const call of batch) {
    const parsed = parseToolArguments(call.arguments);
    const def = toolDefinition(call.name)!;
    if (parsed.ok) validateToolArgs(def, coerceToolArgs(def, applyArgAliases(def, parsed.args)));
    capResult(call.result, resultCap(call.name));
  }
  buildSystemMessage(tools, { now });
}

const binary = resolve(__dirname, "../../../build/release/testing/fake_backend/velora-fake-backend");
const server = existsSync(binary) ? spawn(binary, [], { stdio: ["ignore", "pipe", "inherit"] }) : null;
const port: number | null = server
  ? await new Promise<number>((done) => server.stdout!.once("data", (d: Buffer) => done(Number(String(d).trim()))))
  : null;
const token: string | null = port
  ? ((await (await fetch(`http://127.0.0.1:${port}/auth/guest`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ hardware_id: "bench" }) })).json()) as { access_token: string }).access_token
  : null;
const body = JSON.stringify({ model: "auto:plus", call_id: "bench-1", messages: history.slice(0, 40), tools: [], max_tokens: 4000 });
afterAll(() => {
  server?.kill();
});

describe("one loop step", () => {
  bench("page work: compression of 1 MB, a 10-call batch, the prompt", pageStep);
  bench.skipIf(!token)("loopback model round trip to the fake backend", async () => {
    const res = await fetch(`http://127.0.0.1:${port}/v1/chat/completions`, {
      method: "POST",
      headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
      body,
    });
    await res.json();
  });
});
