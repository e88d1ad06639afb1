import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { executeNativeTool } from "../../catalog";
import { installFakeShell, type FakeShell } from "../../testing/fakeShell";
import { VELORA_TOOL_MISSING, answerToolsWithVeloraTool, veloraToolBuilt } from "../../testing/veloraTool";
import { PermissionGate } from "./gate";

describe.skipIf(!veloraToolBuilt)(`the workspace guard end to end${veloraToolBuilt ? "" : VELORA_TOOL_MISSING}`, () => {
  let root: string;
  let home: string;
  let outside: string;
  let shell: FakeShell;

  beforeAll(() => {
    root = mkdtempSync(join(tmpdir(), "velora-guard-"));
    home = join(root, "home");
    outside = join(root, "outside");
    mkdirSync(home);
    mkdirSync(outside);
    symlinkSync(outside, join(home, "link"));
    shell = installFakeShell();
    answerToolsWithVeloraTool(shell, home);
  });
  afterAll(() => {
    shell.remove();
    rmSync(root, { recursive: true, force: true });
  });

  it("a link inside the home folder that points outside passes the page and is refused natively", async () => {
    const gate = new PermissionGate({ mode: "consequence", homePath: home, remembered: new Set() }, () => ({ allowed: false }));
    const target = join(home, "link", "escape.txt");
    const call = { id: "w1", name: "write_file", args: { path: target, content: "x" } };
    expect(await gate.authorize(call)).toBe(true);
    const guard = gate.workspaceGuardFor(call);
    expect(guard).toBe(home);

    const response = await executeNativeTool(call, guard);
    expect(response.ok).toBe(false);
    expect(response.error).toContain("указывает за пределы папок, где можно действовать без вопроса");
    expect(response.error).toContain(join(outside, "escape.txt"));
    expect(existsSync(join(outside, "escape.txt"))).toBe(false);

    // The same guard lets a plain file in the home folder be written.
    const inside = { id: "w2", name: "write_file", args: { path: join(home, "ok.txt"), content: "x" } };
    expect(await executeNativeTool(inside, gate.workspaceGuardFor(inside))).toMatchObject({ ok: true });
  }, 30_000);
});
