import { describe, expect, it } from "vitest";
import {
  NATIVE_TOOLS,
  TOOL_NAMES,
  isReadOnlyTool,
  toModelTools,
  toolCatalog,
  toolDefinition,
  toolExecutor,
} from "./catalog";
import { GROUP_IDS, toolGroupOf, toolGroups } from "./groupTable";
import type { ArgSchema } from "./schema";

// The catalog's figures as the product defines them; a transcription slip in
// any definition shows up here.
const ORDER =
  "set_task_title set_plan enable_tools ask_user memory send_to_phone web_search velora_help list_directory search_files file_info find_duplicates remove_duplicates duplicates_report batch_rename apply_file_plan read_file write_file edit_file copy_file move_file rename_file create_directory delete_file list_file_backups restore_file_backup extract_archive create_archive read_pdf pdf_pages xlsx_inspect read_xlsx table_query xlsx_edit csv_read csv_write read_docx docx_edit docx_compare create_xlsx table_query_to_xlsx csv_to_xlsx create_docx browser_open browser_show open_url browser_get_page browser_click browser_type browser_press_key browser_hover browser_select browser_scroll browser_drag browser_wait browser_back browser_forward browser_reload browser_new_tab browser_list_tabs browser_switch_tab browser_close_tab browser_screenshot browser_extract browser_get_network_summary browser_get_cookies_metadata browser_download browser_upload connect_browser get_screen_size list_windows get_active_window take_screenshot look_at_screen look_at_image excel_open_books excel_read excel_apply excel_pivot excel_chart excel_save excel_print excel_close word_open_docs word_read word_edit word_compare word_save word_print ui_tree ui_find ui_click ui_set_value ui_read_text focus_window mouse_move mouse_click mouse_double_click mouse_drag mouse_scroll keyboard_type keyboard_press keyboard_hotkey open_application open_file open_folder get_running_apps get_system_info clipboard_read clipboard_write convert_file install_program installed_apps default_app_for print_file convert_document email_accounts email_connect email_folders email_search email_read email_get_attachment email_draft email_send email_move email_flag validate_ids calc amount_in_words finance_query finance_add finance_edit finance_account notes_query notes_add notes_edit calendar_query calendar_add calendar_edit vat_calc business_days vacation_period format_ru video_status video_setup video_project video_preview video_render run_command".split(
    " ",
  );

const count = (pred: (d: (typeof toolCatalog)[number]) => boolean) => toolCatalog.filter(pred).length;

describe("catalog invariants", () => {
  it("holds 149 unique names in the fixed order", () => {
    expect(TOOL_NAMES).toEqual(ORDER);
    expect(new Set(TOOL_NAMES).size).toBe(149);
  });

  it("counts by risk, internal and pathless", () => {
    expect(count((d) => d.risk === "safe")).toBe(66);
    expect(count((d) => d.risk === "confirm")).toBe(80);
    expect(toolCatalog.filter((d) => d.risk === "dangerous").map((d) => d.name)).toEqual([
      "browser_upload",
      "keyboard_hotkey",
      "run_command",
    ]);
    expect(toolCatalog.filter((d) => d.internal).map((d) => d.name)).toEqual([
      "set_task_title",
      "set_plan",
      "enable_tools",
      "ask_user",
      "memory",
      "email_connect",
    ]);
    expect(count((d) => d.pathless === true)).toBe(31);
  });

  it("counts by group, and every name has exactly one group or the core", () => {
    const byGroup: Record<string, number> = {};
    for (const name of TOOL_NAMES) byGroup[toolGroupOf(name)] = (byGroup[toolGroupOf(name)] ?? 0) + 1;
    expect(byGroup).toEqual({
      core: 13, files: 18, xlsx: 9, excel_app: 8, docx: 4, word_app: 6, pdf: 2, email: 10, browser: 26,
      desktop: 9, convert: 3, computer: 19, video: 5, shell: 1, ru_office: 6, finance: 4, notes: 3, calendar: 3,
    });
    const listed = toolGroups.flatMap((g) => g.tools);
    expect(new Set(listed).size).toBe(listed.length);
    expect(listed.every((name) => toolDefinition(name))).toBe(true);
    expect(toolGroupOf("no_such_tool")).toBe("core");
  });

  it("every schema is one closed object whose required keys are its own", () => {
    const keywords = new Set([
      "type", "enum", "description", "items", "properties", "required", "additionalProperties",
      "minItems", "maxItems", "minLength", "maxLength", "minimum", "maximum", "exclusiveMinimum",
    ]);
    const walk = (d: ArgSchema, where: string) => {
      for (const key of Object.keys(d)) expect(keywords.has(key), `${where}: ${key}`).toBe(true);
      if (d.items) walk(d.items, `${where}[]`);
      for (const [k, inner] of Object.entries(d.properties ?? {})) walk(inner, `${where}.${k}`);
      for (const r of d.required ?? []) expect(d.properties?.[r], `${where} requires ${r}`).toBeDefined();
    };
    for (const def of toolCatalog) {
      expect(Object.keys(def.schema)).toEqual(["type", "properties", "required", "additionalProperties"]);
      expect(def.schema.type).toBe("object");
      expect(def.schema.additionalProperties).toBe(false);
      for (const r of def.schema.required) expect(def.schema.properties[r], `${def.name}.${r}`).toBeDefined();
      for (const [k, d] of Object.entries(def.schema.properties)) walk(d, `${def.name}.${k}`);
      expect(def.description.length, def.name).toBeGreaterThan(10);
    }
  });

  it("is frozen", () => {
    expect(Object.isFrozen(toolCatalog)).toBe(true);
    expect(Object.isFrozen(toolDefinition("read_file")!.schema.properties)).toBe(true);
  });

  it("looks names up exactly", () => {
    expect(toolDefinition("read_file")?.name).toBe("read_file");
    expect(toolDefinition("Read_File")).toBeUndefined();
    expect(toolDefinition("read_file ")).toBeUndefined();
    expect(toolDefinition(42 as unknown as string)).toBeUndefined();
  });

  it("gives the model name, description and schema only, in the given order", () => {
    expect(toModelTools([])).toEqual([]);
    const defs = [toolDefinition("run_command")!, toolDefinition("calc")!];
    const model = toModelTools(defs);
    expect(model.map((t) => t.function.name)).toEqual(["run_command", "calc"]);
    expect(model[0]).toEqual({
      type: "function",
      function: { name: "run_command", description: defs[0].description, parameters: defs[0].schema },
    });
    expect(JSON.stringify(model)).not.toMatch(/"risk"|"pathless"|"internal"/);
  });

  it("knows the 37 read-only tools", () => {
    expect(TOOL_NAMES.filter(isReadOnlyTool)).toHaveLength(37);
    expect(isReadOnlyTool("read_file")).toBe(true);
    expect(isReadOnlyTool("write_file")).toBe(false);
    expect(isReadOnlyTool("look_at_screen")).toBe(false);
  });

  it("routes 126 tools to the native side", () => {
    expect(NATIVE_TOOLS.size).toBe(126);
    expect(toolExecutor("memory")).toBe("internal");
    expect(toolExecutor("csv_to_xlsx")).toBe("composite");
    expect(toolExecutor("calendar_add")).toBe("records");
    expect(toolExecutor("send_to_phone")).toBe("page");
    expect(toolExecutor("read_file")).toBe("native");
  });

  it("ends the enable_tools description with the 14 groups and no personal-records group", () => {
    const def = toolDefinition("enable_tools")!;
    const expected = toolGroups.filter((g) => GROUP_IDS.indexOf(g.id) < 14).map((g) => `${g.id} — ${g.summary}`);
    expect(expected).toHaveLength(14);
    expect(def.description.endsWith(`Группы: ${expected.join("; ")}`)).toBe(true);
    expect(def.description).not.toMatch(/(?:finance|notes|calendar) — /);
    expect(def.schema.properties.categories.items?.enum).toEqual(GROUP_IDS);
  });

  it("a descriptor without type takes a number or a text", () => {
    expect(toolDefinition("vat_calc")!.schema.properties.amount.type).toBeUndefined();
  });
});
