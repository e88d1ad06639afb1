// Answers `execute_tool` in the fake shell with the real velora-tool, in the
// test's HOME; `cancel_tool` kills the running call's process group.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { fail, ok, type FakeShell } from "../../testing/fakeShell";

const DEFAULT_BINARY = resolve(__dirname, "../../../../build/release/testing/velora_tool/velora-tool");

/**
 * Where velora-tool is. When the test script names it, a missing binary is a
 * failure; only a bare `vitest run` without a build may skip these suites.
 */
export function veloraToolBinary(): { path: string; required: boolean; present: boolean } {
  const named = process.env.VELORA_TOOL_BIN;
  const path = named && named.trim() ? named : DEFAULT_BINARY;
  return { path, required: !!named, present: existsSync(path) };
}

export function answerWithVeloraTool(shell: FakeShell, home: string): { running: () => number } {
  const binary = veloraToolBinary();
  if (!binary.present && binary.required) throw new Error(`velora-tool is missing at ${binary.path}`);
  const children = new Map<string, ChildProcess>();
  shell.on("execute_tool", (args) => {
    const request = (args.request ?? {}) as Record<string, unknown>;
    return new Promise((done) => {
      // The request goes on standard input: a composite's workbook is far larger than one argument may be.
      const child = spawn(binary.path, ["-"], { env: { ...process.env, HOME: home }, detached: true });
      child.stdin.on("error", () => undefined);
      child.stdin.end(JSON.stringify(request));
      const id = String(request.call_id ?? "");
      children.set(id, child);
      let out = "";
      let err = "";
      child.stdout.on("data", (d: Buffer) => (out += d.toString("utf8")));
      child.stderr.on("data", (d: Buffer) => (err += d.toString("utf8")));
      child.on("close", (code) => {
        children.delete(id);
        if (code === 0) {
          try {
            done(ok(JSON.parse(out)));
          } catch {
            done(fail(out.trim() || "velora-tool answered nothing"));
          }
        } else done(fail((err || out).trim() || `velora-tool ended with ${code}`));
      });
    });
  });
  shell.on("cancel_tool", (args) => {
    const child = children.get(String(args.callId ?? ""));
    if (child?.pid) {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        child.kill("SIGKILL");
      }
    }
    return ok(null);
  });
  return { running: () => children.size };
}
