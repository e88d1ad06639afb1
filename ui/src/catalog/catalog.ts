// The tool catalog: every tool the agent may call, in the order the model
// sees them. Built once when the module loads and never changed.

import { GROUP_IDS, GROUP_ROWS, listingLine } from "./groupRows";
import type { ToolDefinition } from "./schema";
import { browserTools } from "./tools/browser";
import { computerTools } from "./tools/computer";
import { coreTools, fileTools } from "./tools/core";
import { convertTools, desktopTools, shellTools, videoTools } from "./tools/desktop";
import { pdfTools, ruOfficeTools, spreadsheetTools, wordTools } from "./tools/documents";
import { skillOf } from "./skills";
import { excelAppTools, wordAppTools } from "./tools/live";
import { emailTools } from "./tools/mail";
import { calendarTools, financeTools, notesTools } from "./tools/records";

export type { ToolDefinition } from "./schema";

/** Personal-records groups stay out of the listing that is built without a feature set. */
export const SECTION_GROUP_IDS = ["finance", "notes", "calendar"] as const;

// The order the model sees, and in which name repair prefers equally close names.
const ORDER = [
  "set_task_title", "set_plan", "enable_tools", "ask_user", "memory", "send_to_phone", "web_search", "velora_help",
  "list_directory", "search_files", "file_info", "find_duplicates", "remove_duplicates", "duplicates_report",
  "batch_rename", "apply_file_plan", "read_file", "write_file", "edit_file", "copy_file", "move_file", "rename_file",
  "create_directory", "delete_file", "list_file_backups", "restore_file_backup", "extract_archive", "create_archive",
  "read_pdf", "pdf_pages", "xlsx_inspect", "read_xlsx", "table_query", "xlsx_edit", "csv_read", "csv_write",
  "read_docx", "docx_edit", "docx_compare", "create_xlsx", "table_query_to_xlsx", "csv_to_xlsx", "create_docx",
  "browser_open", "browser_show", "open_url", "browser_get_page", "browser_click", "browser_type", "browser_press_key",
  "browser_hover", "browser_select", "browser_scroll", "browser_drag", "browser_wait", "browser_back", "browser_forward",
  "browser_reload", "browser_new_tab", "browser_list_tabs", "browser_switch_tab", "browser_close_tab",
  "browser_screenshot", "browser_extract", "browser_get_network_summary", "browser_get_cookies_metadata",
  "browser_download", "browser_upload", "connect_browser", "get_screen_size", "list_windows", "get_active_window",
  "take_screenshot", "look_at_screen", "look_at_image", "excel_open_books", "excel_read", "excel_apply", "excel_pivot",
  "excel_chart", "excel_save", "excel_print", "excel_close", "word_open_docs", "word_read", "word_edit", "word_compare",
  "word_save", "word_print", "ui_tree", "ui_find", "ui_click", "ui_set_value", "ui_read_text", "focus_window",
  "mouse_move", "mouse_click", "mouse_double_click", "mouse_drag", "mouse_scroll", "keyboard_type", "keyboard_press",
  "keyboard_hotkey", "open_application", "open_file", "open_folder", "get_running_apps", "get_system_info",
  "clipboard_read", "clipboard_write", "convert_file", "install_program", "installed_apps", "default_app_for",
  "print_file", "convert_document", "email_accounts", "email_connect", "email_folders", "email_search", "email_read",
  "email_get_attachment", "email_draft", "email_send", "email_move", "email_flag", "validate_ids", "calc",
  "amount_in_words", "finance_query", "finance_add", "finance_edit", "finance_account", "notes_query", "notes_add",
  "notes_edit", "calendar_query", "calendar_add", "calendar_edit", "vat_calc", "business_days", "vacation_period",
  "format_ru", "video_status", "video_setup", "video_project", "video_preview", "video_render", "run_command",
] as const;

function buildCatalog(): readonly ToolDefinition[] {
  const listing = GROUP_ROWS.filter((g) => !(SECTION_GROUP_IDS as readonly string[]).includes(g.id)).map((g) =>
    listingLine({ id: g.id, summary: skillOf(g.id).summary }),
  );
  const all = [
    ...coreTools(GROUP_IDS, listing),
    ...fileTools(),
    ...spreadsheetTools(),
    ...wordTools(),
    ...pdfTools(),
    ...ruOfficeTools(),
    ...desktopTools(),
    ...convertTools(),
    ...videoTools(),
    ...shellTools(),
    ...excelAppTools(),
    ...wordAppTools(),
    ...computerTools(),
    ...browserTools(),
    ...emailTools(),
    ...financeTools(),
    ...notesTools(),
    ...calendarTools(),
  ];
  const byName = new Map<string, ToolDefinition>();
  for (const def of all) {
    if (byName.has(def.name)) throw new Error(`tool ${def.name} is defined twice`);
    byName.set(def.name, def);
  }
  const ordered = ORDER.map((name) => {
    const def = byName.get(name);
    if (!def) throw new Error(`tool ${name} has no definition`);
    byName.delete(name);
    return deepFreeze(def);
  });
  if (byName.size > 0) throw new Error(`tools outside the catalog order: ${[...byName.keys()].join(", ")}`);
  return Object.freeze(ordered);
}

function deepFreeze<T>(value: T): T {
  if (value && typeof value === "object" && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const inner of Object.values(value as Record<string, unknown>)) deepFreeze(inner);
  }
  return value;
}

export const toolCatalog: readonly ToolDefinition[] = buildCatalog();

export const TOOL_NAMES: readonly string[] = toolCatalog.map((def) => def.name);

const definitions = new Map<string, ToolDefinition>(toolCatalog.map((def) => [def.name, def]));

/** The definition with exactly this name (letter case counts), or undefined. */
export function toolDefinition(name: string): ToolDefinition | undefined {
  return typeof name === "string" ? definitions.get(name) : undefined;
}

export interface ModelTool {
  type: "function";
  function: { name: string; description: string; parameters: ToolDefinition["schema"] };
}

/** The function list the model sees: name, description and schema, nothing else. */
export function toModelTools(defs: readonly ToolDefinition[]): ModelTool[] {
  return defs.map((def) => ({
    type: "function",
    function: { name: def.name, description: def.description, parameters: def.schema },
  }));
}

const namesWhere = (facet: (def: ToolDefinition) => boolean): ReadonlySet<string> =>
  new Set(toolCatalog.filter(facet).map((def) => def.name));

/** Tools that only read; the runner may run consecutive ones side by side. */
export const READ_ONLY_TOOLS: ReadonlySet<string> = namesWhere((d) => d.readOnly === true);
/** Calls that read a file's content: when one fails, the file stays unread. */
export const READING_TOOLS: ReadonlySet<string> = namesWhere((d) => d.readsFile === true);

export function isReadOnlyTool(name: string): boolean {
  return READ_ONLY_TOOLS.has(name);
}

// Where each tool runs. Everything not listed here goes to the native side.
export const INTERNAL_TOOLS: ReadonlySet<string> = namesWhere((d) => d.internal === true);
export const COMPOSITE_TOOLS: ReadonlySet<string> = namesWhere((d) => d.runs === "composite");
export const RECORD_TOOLS: ReadonlySet<string> = namesWhere(
  (d) => d.group !== undefined && (SECTION_GROUP_IDS as readonly string[]).includes(d.group),
);
export const PAGE_SERVICE_TOOLS: ReadonlySet<string> = namesWhere((d) => d.runs === "page");
/** The task's own bookkeeping (its title, its plan, its tool set): no action the person asked for. */
export const BOOKKEEPING_TOOLS: ReadonlySet<string> = new Set(["set_task_title", "set_plan", "enable_tools"]);
export const NATIVE_TOOLS: ReadonlySet<string> = new Set(
  TOOL_NAMES.filter(
    (n) => !INTERNAL_TOOLS.has(n) && !COMPOSITE_TOOLS.has(n) && !RECORD_TOOLS.has(n) && !PAGE_SERVICE_TOOLS.has(n),
  ),
);

export type Executor = "internal" | "composite" | "records" | "page" | "native";

export function toolExecutor(name: string): Executor {
  if (INTERNAL_TOOLS.has(name)) return "internal";
  if (COMPOSITE_TOOLS.has(name)) return "composite";
  if (RECORD_TOOLS.has(name)) return "records";
  if (PAGE_SERVICE_TOOLS.has(name)) return "page";
  return "native";
}
