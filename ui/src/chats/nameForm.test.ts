import { describe, expect, it } from "vitest";
import { taskFileChanges, undoPlan } from "../agent/files";
import { PermissionGate } from "../agent/permissions/gate";
import { normaliseChat } from "./normalise";
import { parseChats } from "./preload";
import { namesOf, storedChat } from "./testing";

// The four kinds of name as a chat of an earlier build stored them, and the shown form each one
// is read in; and the byte-named file as a chat of this build names it, read as written.
const KINDS: Array<[string, string, boolean, string]> = [
  ["a UTF-8 name", "/home/u/Отчёты", false, "/home/u/Отчёты"],
  ["a name literally holding \\xE9", "/home/u/a\\xE9", false, "/home/u/a\\x5CxE9"],
  ["its neighbour named with the byte 0xE9, stored as U+FFFD", "/home/u/a\ufffd", false, "/home/u/a\ufffd"],
  ["an ordinary name", "/home/u/plain", false, "/home/u/plain"],
  ["the byte-named folder in a chat of this build", "/home/u/a\\xE9", true, "/home/u/a\\xE9"],
];

describe("names in a stored chat", () => {
  it.each(KINDS)("%s: every place names it in the shown form, and what it hands on leads there", async (_kind, stored, marked, shown) => {
    const chat = normaliseChat(storedChat("c", stored, marked))!;
    const file = `${shown}/итог.txt`;
    expect(chat.nameForm).toBe("shown");
    expect(namesOf(chat)).toEqual([shown, file, shown, file, shown, file, file, file, file, file, file, file, file, file]);
    // Read from its stored text, as a start reads it, the chat names the same.
    const [read] = parseChats([JSON.stringify(storedChat("c", stored, marked))]).chats;
    expect(namesOf(normaliseChat(read)!)).toEqual(namesOf(chat));

    // Undo deletes the file the chat created and moves the moved one back to it, by those names.
    const [created, moved] = taskFileChanges(chat.messages[1].task!);
    expect(undoPlan(created)).toEqual([{ name: "delete_file", args: { path: file } }]);
    expect(undoPlan(moved)).toEqual([
      { name: "move_file", args: { from: `${shown}/старое.txt`, to: file } },
      { name: "restore_file_backup", args: { backup_id: "20260301-итог\\xE9.txt", path: `${shown}/старое.txt` } },
    ]);

    // The working folder's guard line holds that folder only: a call into the folder the other
    // reading would name gets no line and no pass without a card.
    const asked: string[] = [];
    const gate = new PermissionGate({ mode: "auto", workspacePath: chat.workspacePath, remembered: new Set() }, (request) => {
      asked.push(String((request.call.args as { path: string }).path));
      return { allowed: false };
    });
    const inside = { id: "w1", name: "write_file", args: { path: `${shown}/новый.txt`, content: "x" } };
    expect(gate.workspaceGuardFor(inside)).toBe(shown);
    expect(await gate.authorize(inside)).toBe(true);
    if (shown !== stored) {
      const neighbour = { id: "w2", name: "write_file", args: { path: `${stored}/новый.txt`, content: "x" } };
      expect(gate.workspaceGuardFor(neighbour)).toBeNull();
      expect(await gate.authorize(neighbour)).toBe(false);
      expect(asked).toEqual([`${stored}/новый.txt`]);
    }

    // What is no name stays as written: the answer's words, a file's text, a backup id, a change's key.
    const task = chat.messages[1].task!;
    expect(chat.messages[1].content).toBe(`Готово: ${stored}/итог.txt`);
    expect(task.summary).toBe(`Готово: ${stored}/итог.txt`);
    expect((task.toolCalls[0].call.args as { content: string }).content).toBe(`${stored}/итог.txt`);
    expect((task.toolCalls[1].call.args as { body: string }).body).toBe(`${stored}/итог.txt`);
    expect(created.key).toBe(`created:${stored}/итог.txt`);
  });

  it("an earlier build's chat whose names need no change is the same record inside", () => {
    const stored = storedChat("c", "/home/u/plain", false);
    const chat = normaliseChat(stored)!;
    expect(chat.messages[1].task).toBe((stored.messages as Array<{ task?: unknown }>)[1].task);
  });
});
