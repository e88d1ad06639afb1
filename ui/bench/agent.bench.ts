// Side-by-side runs of the runner's pure file-change and command checks:
// `npx vitest bench --run bench/agent.bench.ts` in ui/. Targets: the read-only
// test and the destructive-command parser over a 100 KB command line take about
// 10x their time over a 10 KB one (linear, not quadratic); deriving the file
// changes of 10,000 tool calls costs at most 3x one JSON.stringify of the list.

import { bench, describe } from "vitest";
import { deriveFileChanges, isReadOnlyCommand, type TaskToolCall } from "../src/agent/files";
import { commandDanger } from "../src/agent/permissions";

function commandLine(bytes: number): string {
  const pieces = [
    "ls -la /home/alice/Документы 2>&1 | grep -i 'отчёт 2026' | wc -l",
    "bash -c 'find . -name \"*.tmp\" -print' > /dev/null",
    "git log --oneline -5 && cat notes.txt | sort | head -n 20",
    "powershell -NoProfile -Command Get-ChildItem C:\\Users | Select-Object Name",
  ];
  let out = "";
  for (let i = 0; out.length < bytes; i++) out += `${pieces[i % pieces.length]}; `;
  return out.slice(0, bytes);
}

const small = commandLine(10 * 1024);
const large = commandLine(100 * 1024);

describe("read-only test", () => {
  bench("10 KB line", () => {
    isReadOnlyCommand(small);
  });
  bench("100 KB line", () => {
    isReadOnlyCommand(large);
  });
});

describe("destructive-command parser", () => {
  bench("10 KB line", () => {
    commandDanger(small);
  });
  bench("100 KB line", () => {
    commandDanger(large);
  });
});

function toolCalls(count: number): TaskToolCall[] {
  const out: TaskToolCall[] = [];
  for (let i = 0; i < count; i++) {
    const path = `/home/alice/work/файл-${i % 2000}.txt`;
    switch (i % 5) {
      case 0:
        out.push({ call: { name: "write_file", args: { path, content: "текст ".repeat(10) } }, result: { ok: true, data: { path, backup_id: i % 2 ? `b${i}` : undefined } } });
        break;
      case 1:
        out.push({ call: { name: "edit_file", args: { path, edits: [{ old: "a", new: "b" }] } }, result: { ok: true, data: { path, backup_id: `e${i}` } } });
        break;
      case 2:
        out.push({ call: { name: "move_file", args: { from: path, to: `${path}.moved` } }, result: { ok: true, data: { path: `${path}.moved` } } });
        break;
      case 3:
        out.push({ call: { name: "delete_file", args: { path } }, result: { ok: true, data: { deleted: path, backup_id: `d${i}`, kind: "file" } } });
        break;
      default:
        out.push({ call: { name: "read_file", args: { path } }, result: { ok: true, data: { content: "x".repeat(40) } } });
    }
  }
  return out;
}

const calls = toolCalls(10_000);

describe("file-change derivation of 10,000 tool calls", () => {
  bench("deriveFileChanges", () => {
    deriveFileChanges(calls);
  });
  bench("JSON.stringify of the same list", () => {
    JSON.stringify(calls);
  });
});
