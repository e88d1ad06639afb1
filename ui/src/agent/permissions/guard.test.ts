import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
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

  it("a Markdown source is a path of the call: the page asks first, so the native guard never strands it", async () => {
    writeFileSync(join(home, "notes.md"), "# Дома\n\nтекст из дома\n");
    mkdirSync(join(home, ".secret"), { recursive: true });
    writeFileSync(join(home, ".secret", "hidden.md"), "# Скрытое\n");
    writeFileSync(join(outside, "far.md"), "# Далеко\n\nтекст снаружи\n");
    const run = async (source: string, allowed: boolean) => {
      const asked: string[] = [];
      const gate = new PermissionGate({ mode: "consequence", homePath: home, remembered: new Set() }, (request) => {
        asked.push(`${request.title} ${request.note}`);
        return { allowed };
      });
      const call = { id: `s${source}`, name: "create_docx", args: { path: join(home, "out.docx"), source } };
      const authorized = await gate.authorize(call);
      return { asked, authorized, response: authorized ? await executeNativeTool(call, gate.workspaceGuardFor(call)) : null };
    };
    // Inside the home folder: no card, guarded, written.
    const plain = await run(join(home, "notes.md"), false);
    expect(plain.asked).toEqual([]);
    expect(plain.response).toMatchObject({ ok: true });
    // Outside it: the card names the file; allowed, the call runs unguarded and reads it.
    const far = await run(join(outside, "far.md"), true);
    expect(far.asked).toHaveLength(1);
    expect(far.asked[0]).toContain(join(outside, "far.md"));
    expect(far.response).toMatchObject({ ok: true });
    // A hidden folder of the home: asked, and denied it stays unread.
    const hidden = await run(join(home, ".secret", "hidden.md"), false);
    expect(hidden.asked[0]).toContain(join(home, ".secret", "hidden.md"));
    expect(hidden.asked[0]).toContain("Файл в скрытой папке — спрашиваю, прежде чем читать.");
    expect(hidden.asked[0]).not.toContain("Рабочая папка не выбрана");
    expect(hidden.authorized).toBe(false);
  }, 30_000);
});
