// Answers the page's `execute_tool` in the fake shell by running the built
// velora-tool with the same request, so suites see the real precheck, the
// real file tools and the real backup store. Each suite passes its own HOME.

import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { fail, ok, type FakeShell } from "./fakeShell";

export const VELORA_TOOL = resolve(__dirname, "../../../build/release/testing/velora_tool/velora-tool");
export const veloraToolBuilt = existsSync(VELORA_TOOL);
export const VELORA_TOOL_MISSING = " (skipped: velora-tool is not built; run cmake --build build/release --target velora-tool)";

/** Runs one ToolRequest through velora-tool: the ToolResponse, or the tool's error text as a rejection. */
export function runVeloraTool(request: unknown, home: string): Promise<{ ok: true; value: unknown } | { ok: false; value: string }> {
  return new Promise((done) => {
    execFile(
      VELORA_TOOL,
      [JSON.stringify(request)],
      { env: { ...process.env, HOME: home }, encoding: "utf8", maxBuffer: 64 * 1024 * 1024 },
      (error, stdout, stderr) => {
        if (error) done({ ok: false, value: (stderr || error.message).trim() });
        else done({ ok: true, value: JSON.parse(stdout) as unknown });
      },
    );
  });
}

/** Makes the fake shell answer `execute_tool` through velora-tool with the given HOME. */
export function answerToolsWithVeloraTool(shell: FakeShell, home: string): void {
  shell.on("execute_tool", async (args) => {
    const answer = await runVeloraTool(args.request, home);
    return answer.ok ? ok(answer.value) : fail(answer.value);
  });
}
