import { describe, expect, it } from "vitest";
import { TOOL_NAMES, toolDefinition } from "./catalog";
import { applyArgAliases, coerceToolArgs, editDistance, nearestToolName, validateToolArgs } from "./checks";

const def = (name: string) => toolDefinition(name)!;
/** The runner's order: aliases, coercion, then the check. */
const check = (name: string, args: unknown) =>
  validateToolArgs(def(name), coerceToolArgs(def(name), applyArgAliases(def(name), args)));

describe("validateToolArgs", () => {
  const cases: [string, string, unknown, string | null][] = [
    ["missing required", "read_file", {}, "Отсутствует обязательный аргумент: path"],
    ["required present as null", "read_file", { path: null }, null],
    ["unknown key lists the schema", "read_file", { path: "a", foo: 1 }, "Неизвестный аргумент: foo. Допустимые: path, offset, limit"],
    ["no arguments at all", "browser_back", { x: 1 }, "Неизвестный аргумент: x. Аргументов у этого tool нет"],
    ["integer text coerced", "read_file", { path: "a", offset: "5" }, null],
    ["fraction text stays a text", "read_file", { path: "a", offset: "5.5" }, "Аргумент offset должен быть целым числом"],
    ["offset 0 passes the page", "read_file", { path: "a", offset: 0 }, null],
    ["read_docx reads on from the offset its mark names", "read_docx", { path: "a.docx", offset: 100000 }, null],
    ["read_docx offset as a text", "read_docx", { path: "a.docx", offset: "100000" }, null],
    ["read_docx offset below 0 is left to the tool", "read_docx", { path: "a.docx", offset: -1 }, null],
    ["read_docx has no limit", "read_docx", { path: "a.docx", limit: 5 }, "Неизвестный аргумент: limit. Допустимые: path, offset"],
    ["enum is case-sensitive", "mouse_click", { x: 1, y: 2, button: "LEFT" }, "Аргумент button должен быть одним из: left, right, middle"],
    ["numeric texts for coordinates", "mouse_click", { x: "10", y: "-2.5" }, null],
    ["rotate outside its enum", "look_at_image", { path: "a", question: "q", rotate: 45 }, "Аргумент rotate должен быть одним из: 0, 90, 180, 270"],
    ["memory add without kind", "memory", { command: "add" }, null],
    ["remove_duplicates has no by", "remove_duplicates", { path: "a", by: "name" }, "Неизвестный аргумент: by. Допустимые: path, min_size, recursive"],
    ["set_plan items without properties are unchecked", "set_plan", { steps: [1, "two"] }, null],
    ["operation without op", "xlsx_edit", { path: "a", operations: [{ cell: "A1" }] }, "operations[0]: отсутствует обязательный аргумент op"],
    ["operation outside the 16", "xlsx_edit", { path: "a", operations: [{ op: "set_cell" }, { op: "sort" }] },
      "operations[1]: op должен быть одним из: set_cell, set_range, append_rows, insert_rows, delete_rows, insert_columns, delete_columns, set_number_format, set_style, set_column_width, autofilter, freeze, add_sheet, rename_sheet, delete_sheet, merge"],
    ["operation that is not an object", "xlsx_edit", { path: "a", operations: ["set_cell"] }, "operations[0] должен быть объектом"],
    ["operation field of the wrong type", "xlsx_edit", { path: "a", operations: [{ op: "set_cell", count: 1.5 }] }, "operations[0]: count должен быть целым числом"],
    ["untyped rate passes as a text", "vat_calc", { amount: 100, rate: "20" }, null],
    ["table_query_to_xlsx has no limit", "table_query_to_xlsx", { path: "a", output: "b", limit: 5 },
      "Неизвестный аргумент: limit. Допустимые: path, output, sheet_name, sheet, header_row, select, where, group_by, aggregate, order_by, distinct, duplicates_by"],
    ["install_program ids", "install_program", { id: "vlc", reason: "r" },
      "Аргумент id должен быть одним из: ffmpeg, poppler, pandoc, imagemagick, 7zip, libreoffice, calibre, djvulibre, unar"],
    ["convert_file requires nothing", "convert_file", {}, null],
    ["fps 30.5 is not an integer", "video_project", { path: "p", fps: 30.5 }, "Аргумент fps должен быть целым числом"],
    ["fps 500 is left to the tool", "video_project", { path: "p", fps: 500 }, null],
    ["excel_pivot without values", "excel_pivot", {}, "Отсутствует обязательный аргумент: values"],
    ["word_edit refuses append_table", "word_edit", { operations: [{ op: "append_table" }] },
      "operations[0]: op должен быть одним из: replace, fill, insert_after, insert_before, append_paragraph, append_heading, delete_paragraph, comment"],
    ["region missing height is not checked", "take_screenshot", { region: { x: 0, y: 0, width: 1 } }, null],
    ["keys as a JSON text", "keyboard_hotkey", { keys: '["ctrl","c"]' }, null],
    ["keys as a plain text", "keyboard_hotkey", { keys: "ctrl+c" }, "Аргумент keys должен быть массивом"],
    ["timeout above the tool cap", "browser_wait", { timeout_ms: 60000 }, null],
    ["calendar item without title", "calendar_add", { items: [{ kind: "event" }] }, "items[0]: отсутствует обязательный аргумент title"],
    ["21 calendar items pass the page", "calendar_add", { items: Array.from({ length: 21 }, () => ({ kind: "todo", title: "t" })) }, null],
    ["finance item with an extra key", "finance_add", { operations: [{ type: "expense", amount: 1, shop: "x" }] }, null],
    ["draft id as numeric text", "email_send", { draft_id: "42" }, null],
    ["where without a bound tab", "browser_open", { url: "u", where: "user" }, "Неизвестный аргумент: where. Допустимые: url, show, wait_for_idle"],
    ["string expected", "calc", { expression: 5 }, "Аргумент expression должен быть строкой"],
    ["boolean expected, texts are not turned into booleans", "keyboard_type", { text: "a", press_enter: "true" }, "Аргумент press_enter должен быть boolean"],
    ["object expected", "notes_edit", { id: "1", check: [] }, "Аргумент check должен быть объектом"],
    ["number expected", "calc", { expression: "1" }, null],
  ];
  it.each(cases)("%s", (_title, name, args, expected) => {
    expect(check(name, args)).toBe(expected);
  });

  it.each([[null], [[]], ["text"], [42], [undefined]])("refuses %j as arguments without throwing", (args) => {
    expect(validateToolArgs(def("read_file"), args)).toBe("Аргументы tool должны быть JSON-объектом");
    expect(applyArgAliases(def("read_file"), args)).toBe(args);
    expect(coerceToolArgs(def("read_file"), args)).toBe(args);
  });

  it("handles deep nesting and odd keys without throwing", () => {
    let deep: unknown = { op: "set_cell" };
    for (let i = 0; i < 5000; i++) deep = { inner: deep };
    expect(check("xlsx_edit", { path: "a", operations: [deep] })).toBe("operations[0]: отсутствует обязательный аргумент op");
    const odd = JSON.parse('{"path":"a","__proto__":{"x":1}}') as unknown;
    expect(check("read_file", odd)).toBe("Неизвестный аргумент: __proto__. Допустимые: path, offset, limit");
  });
});

describe("applyArgAliases", () => {
  const cases: [string, string, Record<string, unknown>, Record<string, unknown>][] = [
    ["file_path becomes path", "read_file", { file_path: "a" }, { path: "a" }],
    ["filepath becomes path", "write_file", { filepath: "a", content: "c" }, { path: "a", content: "c" }],
    ["path already given: nothing renamed", "read_file", { file_path: "a", path: "b" }, { file_path: "a", path: "b" }],
    ["the later alias of one target wins", "read_file", { path: "a", start_line: 5, line: 10 }, { path: "a", offset: 10 }],
    ["ui_read_text limit", "ui_read_text", { window_id: 1, limit: 500 }, { window_id: 1, max_chars: 500 }],
    ["keyboard_type submit", "keyboard_type", { text: "a", submit: true }, { text: "a", press_enter: true }],
    ["no path in the schema: no rename", "calc", { expression: "1", file_path: "a" }, { expression: "1", file_path: "a" }],
    ["alias that is an argument stays", "read_xlsx", { path: "a", limit: 5 }, { path: "a", limit: 5 }],
    ["read_file lines", "read_file", { path: "a", max_lines: 3 }, { path: "a", limit: 3 }],
  ];
  it.each(cases)("%s", (_title, name, args, expected) => {
    const before = JSON.stringify(args);
    expect(applyArgAliases(def(name), args)).toEqual(expected);
    expect(JSON.stringify(args)).toBe(before);
  });

  it("refuses a file_path that stayed beside path as unknown", () => {
    expect(check("read_file", { file_path: "a", path: "b" })).toBe(
      "Неизвестный аргумент: file_path. Допустимые: path, offset, limit",
    );
  });

  it("returns the same object when nothing changes", () => {
    const args = { path: "a" };
    expect(applyArgAliases(def("read_file"), args)).toBe(args);
    expect(coerceToolArgs(def("read_file"), args)).toBe(args);
  });
});

describe("coerceToolArgs", () => {
  const cases: [string, string, Record<string, unknown>, Record<string, unknown>][] = [
    ["array from JSON text", "keyboard_hotkey", { keys: ' ["cmd","c"] ' }, { keys: ["cmd", "c"] }],
    ["object text for an array stays", "keyboard_hotkey", { keys: '{"a":1}' }, { keys: '{"a":1}' }],
    ["broken JSON stays", "keyboard_hotkey", { keys: "[cmd" }, { keys: "[cmd" }],
    ["object from JSON text", "look_at_image", { region: '{"x":0}' }, { region: { x: 0 } }],
    ["array text for an object stays", "look_at_image", { region: "[1]" }, { region: "[1]" }],
    ["number from text", "mouse_move", { x: " 12.5 ", y: "-3" }, { x: 12.5, y: -3 }],
    ["exponent text stays", "mouse_move", { x: "1e3", y: "" }, { x: "1e3", y: "" }],
    ["untyped stays", "vat_calc", { amount: "100", rate: "20" }, { amount: "100", rate: "20" }],
    ["nothing below the top level", "xlsx_edit", { operations: [{ op: "set_cell", count: "2" }] }, { operations: [{ op: "set_cell", count: "2" }] }],
    ["unknown keys untouched", "calc", { expression: "1", n: "5" }, { expression: "1", n: "5" }],
    ["integer enum from text", "look_at_image", { rotate: "90" }, { rotate: 90 }],
  ];
  it.each(cases)("%s", (_title, name, args, expected) => {
    expect(coerceToolArgs(def(name), args)).toEqual(expected);
  });
});

describe("nearestToolName", () => {
  const cases: [string, unknown, string | null][] = [
    ["one deletion", "read_fil", "read_file"],
    ["calc with two changes (limit 3)", "cak", "calc"],
    ["twelve characters repair up to 3", "create_arxiv", "create_archive"],
    ["first of equally close names in catalog order", "mouse_clic", "mouse_click"],
    ["far from everything", "totally_unrelated_name", null],
    ["letter case counts as a change", "READ_FILE", null],
    ["not a text", 42, null],
    ["a space for the underscore", "read file", "read_file"],
    ["letter case and a space", "Read File", null],
  ];
  it.each(cases)("%s", (_title, name, expected) => {
    expect(nearestToolName(name, TOOL_NAMES)).toBe(expected);
  });

  it("twelve characters stop at distance 3", () => {
    expect(nearestToolName("read_fileXYZ", ["read_file"])).toBe("read_file");
    expect(nearestToolName("read_fiWXYZ", ["read_file"])).toBeNull();
  });

  it("agrees with the plain distance below the cap", () => {
    const plain = (a: string, b: string): number => {
      const d = Array.from({ length: a.length + 1 }, (_, i) => [i, ...Array<number>(b.length).fill(0)]);
      for (let j = 1; j <= b.length; j++) d[0][j] = j;
      for (let i = 1; i <= a.length; i++) {
        for (let j = 1; j <= b.length; j++) {
          d[i][j] = Math.min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
        }
      }
      return d[a.length][b.length];
    };
    let seed = 7;
    const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) % n);
    const word = () => Array.from({ length: rnd(9) }, () => "abc_"[rnd(4)]).join("");
    for (let k = 0; k < 3000; k++) {
      const [a, b, cap] = [word(), word(), 1 + rnd(5)];
      expect(editDistance(a, b, cap), `${a} ${b} ${cap}`).toBe(Math.min(plain(a, b), cap));
    }
  });

  it("prefers the earlier candidate at the same distance", () => {
    expect(nearestToolName("ab", ["ax", "ay"])).toBe("ax");
    expect(nearestToolName("ab", ["zz", "ay", "ab"])).toBe("ab");
  });
});
