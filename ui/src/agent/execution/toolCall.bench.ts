// Side by side: one tool call from the page through the shell's command
// channel to velora-tool and back (the page's client, the request record,
// the answer's reading) against velora-tool run alone with the same request.
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bench, describe } from "vitest";
import { executeNativeTool } from "../../catalog";
import { installFakeShell } from "../../testing/fakeShell";
import { answerWithVeloraTool, veloraToolBinary } from "../testing/veloraTool";

const binary = veloraToolBinary();
const home = mkdtempSync(join(tmpdir(), "velora-bench-"));
writeFileSync(join(home, "a.txt"), "строка\n".repeat(100));
const args = { path: join(home, "a.txt") };
const shell = binary.present ? installFakeShell() : null;
if (shell) answerWithVeloraTool(shell, home);
let n = 0;

describe("one tool call", () => {
  bench.skipIf(!binary.present)("page → native → page (read_file)", async () => {
    await executeNativeTool({ id: `bench-${n++}`, name: "read_file", args }, null, null, "bench");
  });
  bench.skipIf(!binary.present)("velora-tool alone (read_file)", async () => {
    await new Promise<void>((done) => {
      const child = spawn(binary.path, [JSON.stringify({ name: "read_file", args, call_id: `alone-${n++}`, task_id: "bench" })], {
        env: { ...process.env, HOME: home },
      });
      child.stdout.resume();
      child.on("close", () => done());
    });
  });
});
