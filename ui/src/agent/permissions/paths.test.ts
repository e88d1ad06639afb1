import { describe, expect, it } from "vitest";
import { PATH_ARGUMENTS } from "../../catalog";
import { PermissionGate, type PermissionRequest } from "./gate";
import { callPaths } from "./tools";

const HOME = "/home/alice";
const WORK = "/home/alice/work";
const DOCS = "/home/alice/Документы";

let nextId = 0;
const call = (name: string, args: Record<string, unknown>) => ({ id: `p${++nextId}`, name, args });
const append = (source: string) => [{ op: "append_paragraph", text: "x" }, { op: "append_blocks", source }];

interface Row {
  what: string;
  mode: string;
  workspace?: string | null;
  call: ReturnType<typeof call>;
  /** The text the card names, or null when no card is asked. */
  card: string | null;
  /** The guard lines of a call that runs without a card. */
  guard?: string | null;
}

// Every path a call reads counts: the Markdown `source` at the top and inside an operation, and the
// moves of a confirmed plan. The gate's rules, the card's words and the guard lines all see them.
const rows: Row[] = [
  // The mode the window starts in.
  { what: "a source in the user's documents", mode: "consequence", call: call("create_docx", { path: `${DOCS}/a.docx`, source: `${DOCS}/a.md` }), card: null, guard: HOME },
  { what: "a source in a hidden folder of the home", mode: "consequence", call: call("create_docx", { path: `${DOCS}/a.docx`, source: `${HOME}/.secret/notes.md` }), card: `«${HOME}/.secret/notes.md»` },
  { what: "an operation's source in a hidden folder", mode: "consequence", call: call("docx_edit", { path: `${DOCS}/a.docx`, operations: append(`${HOME}/.secret/notes.md`) }), card: `«${HOME}/.secret/notes.md»` },
  { what: "a source outside the home", mode: "consequence", call: call("create_docx", { path: `${DOCS}/a.docx`, source: "/srv/notes.md" }), card: "«/srv/notes.md»" },
  { what: "an operation's source in the working folder", mode: "consequence", call: call("docx_edit", { path: `${DOCS}/a.docx`, operations: append(`${WORK}/n.md`) }), card: null, guard: `${HOME}\n${WORK}` },
  // A working folder in mode auto.
  { what: "path and source in the working folder", mode: "auto", call: call("create_docx", { path: `${WORK}/a.docx`, source: `${WORK}/a.md` }), card: null, guard: WORK },
  { what: "a source outside the working folder", mode: "auto", call: call("create_docx", { path: `${WORK}/a.docx`, source: `${HOME}/.secret/notes.md` }), card: `«${HOME}/.secret/notes.md»` },
  { what: "an operation's source outside the working folder", mode: "auto", call: call("docx_edit", { path: `${WORK}/a.docx`, operations: append("/srv/n.md") }), card: "«/srv/n.md»" },
  // Mode ask: the card names the file read beside the one written.
  { what: "ask, inside the working folder", mode: "ask", call: call("create_docx", { path: `${WORK}/a.docx`, source: `${WORK}/a.md` }), card: `Это внутри вашей рабочей папки. Текст возьму из файла «${WORK}/a.md».` },
  { what: "ask, no working folder", mode: "ask", workspace: null, call: call("create_docx", { path: `${WORK}/a.docx`, source: `${WORK}/a.md` }), card: `Рабочая папка не выбрана, поэтому я спрашиваю про каждый путь. Текст возьму из файла «${WORK}/a.md».` },
  // A confirmed plan's moves are its paths.
  { what: "moves inside the working folder", mode: "auto", call: call("apply_file_plan", { apply: true, moves: [{ from: `${WORK}/a.txt`, to: `${WORK}/Архив/a.txt` }] }), card: null, guard: WORK },
  { what: "a move out of the working folder", mode: "auto", call: call("apply_file_plan", { apply: true, moves: [{ from: `${WORK}/a.txt`, to: `${WORK}/b/a.txt` }, { from: `${WORK}/c.txt`, to: "/srv/c.txt" }] }), card: `Перенесу «a.txt» в «${WORK}/b/a.txt», «c.txt» в «/srv/c.txt».` },
  { what: "a move into a hidden folder", mode: "consequence", call: call("apply_file_plan", { apply: true, moves: [{ from: `${HOME}/a.txt`, to: `${HOME}/.config/autostart/a.desktop` }] }), card: `«${HOME}/.config/autostart/a.desktop»` },
  // A working folder whose name is not UTF-8, in the form the listing names it by.
  { what: "a working folder in its shown form", mode: "auto", workspace: `${HOME}/w\\xC0`, call: call("create_docx", { path: `${HOME}/w\\xC0/a.docx`, source: `${HOME}/w\\xC0/\\xC1.md` }), card: null, guard: `${HOME}/w\\xC0` },
];

describe("the paths a call reads", () => {
  it.each(rows)("$what ($mode)", async (row) => {
    const asked: PermissionRequest[] = [];
    const gate = new PermissionGate(
      { mode: row.mode, workspacePath: row.workspace === undefined ? WORK : row.workspace, homePath: HOME, remembered: new Set() },
      (request) => {
        asked.push(request);
        return { allowed: false };
      },
    );
    const allowed = await gate.authorize(row.call);
    if (row.card === null) {
      expect(allowed).toBe(true);
      expect(asked).toEqual([]);
      expect(gate.workspaceGuardFor(row.call)).toBe(row.guard);
    } else {
      // Denied: the call does not run, and the file stays unread.
      expect(allowed).toBe(false);
      expect(asked).toHaveLength(1);
      expect(`${asked[0].title} ${asked[0].note}`).toContain(row.card);
    }
  });

  it("counts every key of the one description the native guard reads", () => {
    const args: Record<string, unknown> = {};
    const expected: string[] = [];
    for (const key of PATH_ARGUMENTS.keys) {
      args[key] = `/k/${key}`;
      expected.push(`/k/${key}`);
    }
    for (const key of PATH_ARGUMENTS.lists) {
      args[key] = [`/l/${key}`, 5, " "];
      expected.push(`/l/${key}`);
    }
    for (const [list, keys] of Object.entries(PATH_ARGUMENTS.items)) {
      args[list] = [Object.fromEntries(keys.map((k) => [k, `/i/${list}/${k}`])), "not an object"];
      expected.push(...keys.map((k) => `/i/${list}/${k}`));
    }
    expect(callPaths({ args })).toEqual(expected);
    expect(PATH_ARGUMENTS.keys).toContain("source");
    expect(PATH_ARGUMENTS.items.operations).toContain("source");
    expect(PATH_ARGUMENTS.items.moves).toEqual(["from", "to"]);
  });
});
