// Names of a stored chat handed to the real tools: the built velora-tool takes each path back from
// its shown form (as open_path and show_path_in_folder do, through the same reading), so the file a
// chip, an undo or a guard line reaches is the file on disk that answers.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { taskFileChanges } from "../agent/files";
import { PermissionGate } from "../agent/permissions/gate";
import { answerWithVeloraTool, veloraToolBinary } from "../agent/testing/veloraTool";
import { executeNativeTool } from "../platform/native/toolCall";
import { installFakeShell, type FakeShell } from "../testing/fakeShell";
import { undoChange } from "../workspace/review/FileChangesReview";
import { normaliseChat } from "./normalise";
import { storedChat } from "./testing";

const binary = veloraToolBinary();
const E9 = Buffer.from([0xe9]);

describe.skipIf(!binary.present && !binary.required)("a stored chat's names through the real tools", () => {
  let root: string;
  let home: string;
  let shell: FakeShell;
  // The folders on disk, as bytes: a UTF-8 name, one literally holding "\xE9", its neighbour with the
  // byte 0xE9, an ordinary one. Each holds итог.txt with its own text.
  const folders: Record<string, Buffer> = {};
  const bytes = (...parts: Array<string | Buffer>) => Buffer.concat(parts.map((p) => (typeof p === "string" ? Buffer.from(p) : p)));
  const call = (name: string, args: Record<string, unknown>, guard: string | null = null) =>
    executeNativeTool<Record<string, unknown>>({ id: `names-${name}`, name, args }, guard);
  const text = (folder: Buffer) => (existsSync(bytes(folder, "/итог.txt")) ? readFileSync(bytes(folder, "/итог.txt"), "utf8") : null);

  beforeAll(() => {
    root = mkdtempSync(join(tmpdir(), "velora-names-"));
    home = join(root, "home");
    shell = installFakeShell();
    answerWithVeloraTool(shell, home);
    for (const [kind, name] of [
      ["utf8", Buffer.from("Отчёты")],
      ["literal", Buffer.from("a\\xE9")],
      ["byte", bytes("a", E9)],
      ["plain", Buffer.from("plain")],
    ] as const) {
      const folder = bytes(home, "/", name);
      mkdirSync(folder, { recursive: true });
      writeFileSync(bytes(folder, "/итог.txt"), kind);
      folders[kind] = folder;
    }
  });

  afterAll(() => {
    shell.remove();
    rmSync(root, { recursive: true, force: true });
  });

  // Each kind as an earlier build's chat stored it, and the file its names reach (null: none).
  const EARLIER: Array<[string, string, string | null]> = [
    ["a UTF-8 name", "Отчёты", "utf8"],
    ["a name literally holding \\xE9", "a\\xE9", "literal"],
    ["its neighbour named with the byte 0xE9, stored as U+FFFD", "a\ufffd", null],
    ["an ordinary name", "plain", "plain"],
  ];

  it.each(EARLIER)("%s in an earlier build's chat reads its own file, never the byte-named neighbour's", async (_kind, name, owner) => {
    const chat = normaliseChat(storedChat("c", `${home}/${name}`, false))!;
    const answer = await call("read_file", { path: chat.messages[1].task!.artifacts[0].path });
    if (owner === null) expect(answer.ok).toBe(false);
    else expect(answer.data?.content).toBe(owner);
  });

  it("the byte-named file in a chat of this build reads that file", async () => {
    const chat = normaliseChat(storedChat("c", `${home}/a\\xE9`, true))!;
    expect((await call("read_file", { path: chat.messages[1].task!.artifacts[0].path })).data?.content).toBe("byte");
  });

  it("undo of a file an earlier build's chat created removes that file and leaves the neighbour", async () => {
    const chat = normaliseChat(storedChat("c", `${home}/a\\xE9`, false))!;
    expect(await undoChange(taskFileChanges(chat.messages[1].task!)[0])).toEqual({ ok: true });
    expect(text(folders.literal)).toBeNull();
    expect(text(folders.byte)).toBe("byte");
    // The neighbour's own record leads nowhere: its undo refuses and deletes nothing.
    const lossy = normaliseChat(storedChat("n", `${home}/a\ufffd`, false))!;
    expect((await undoChange(taskFileChanges(lossy.messages[1].task!)[0])).ok).toBe(false);
    expect(text(folders.byte)).toBe("byte");
  });

  it("the guard line of an earlier build's working folder lets a call write in that folder only", async () => {
    const chat = normaliseChat(storedChat("c", `${home}/plain\\xE9`, false))!;
    mkdirSync(bytes(home, "/plain\\xE9"));
    mkdirSync(bytes(home, "/plain", E9));
    const gate = new PermissionGate({ mode: "auto", workspacePath: chat.workspacePath, remembered: new Set() }, () => ({ allowed: false }));
    const write = (path: string) => ({ id: "w", name: "write_file", args: { path, content: "новое" } });
    const own = write(`${chat.workspacePath}/новое.txt`);
    expect(await gate.authorize(own)).toBe(true);
    expect((await call("write_file", own.args, gate.workspaceGuardFor(own))).ok).toBe(true);
    expect(readFileSync(bytes(home, "/plain\\xE9/новое.txt"), "utf8")).toBe("новое");
    // The neighbour, named as the listing names it: no pass without a card, and the line refuses it.
    const neighbour = write(`${home}/plain\\xE9/новое.txt`);
    expect(await gate.authorize(neighbour)).toBe(false);
    const refused = await call("write_file", neighbour.args, gate.workspaceGuardFor(own));
    expect(refused.ok).toBe(false);
    expect(refused.error).toContain("указывает за пределы папок");
    expect(existsSync(bytes(home, "/plain", E9, "/новое.txt"))).toBe(false);
  });
});
