// The tool groups: which tools each holds, the feature that switches it, the
// file extensions and patterns that select it, and its skill.

import { FOREGROUND_PATTERNS, REQUEST_PATTERNS } from "./patterns";
import { skillOf, skillPack, type SkillPack } from "./skills";

export type GroupId =
  | "files"
  | "xlsx"
  | "excel_app"
  | "docx"
  | "word_app"
  | "pdf"
  | "email"
  | "browser"
  | "desktop"
  | "convert"
  | "computer"
  | "video"
  | "shell"
  | "ru_office"
  | "finance"
  | "notes"
  | "calendar";

export type InstalledAppFlag = "excel" | "word" | "outlook" | "onec" | "telegram" | "libreoffice";

export interface ToolGroup {
  id: GroupId;
  title: string;
  feature: string | null;
  tools: readonly string[];
  extensions: readonly string[];
  requires: InstalledAppFlag | null;
  with: readonly GroupId[];
  requestHint: RegExp;
  contextHint: RegExp | null;
  summary: string;
  method?: string;
  sectionNote?: string;
}

type GroupRow = Omit<ToolGroup, "requestHint" | "contextHint" | "summary" | "method" | "sectionNote">;

const row = (
  id: GroupId,
  title: string,
  feature: string | null,
  tools: string[],
  extensions: string[] = [],
  requires: InstalledAppFlag | null = null,
  companions: GroupId[] = [],
): GroupRow => ({ id, title, feature, tools, extensions, requires, with: companions });

const ROWS: readonly GroupRow[] = [
  row(
    "files",
    "Файлы и папки",
    "filesystem",
    [
      "file_info",
      "find_duplicates",
      "remove_duplicates",
      "duplicates_report",
      "batch_rename",
      "apply_file_plan",
      "write_file",
      "edit_file",
      "copy_file",
      "move_file",
      "rename_file",
      "create_directory",
      "delete_file",
      "list_file_backups",
      "restore_file_backup",
      "extract_archive",
      "create_archive",
      "look_at_image",
    ],
    ["zip", "rar", "7z", "png", "jpg", "jpeg", "webp", "bmp", "gif"],
  ),
  row(
    "xlsx",
    "Таблицы Excel и CSV",
    "documents",
    [
      "xlsx_inspect",
      "read_xlsx",
      "table_query",
      "xlsx_edit",
      "csv_read",
      "csv_write",
      "create_xlsx",
      "table_query_to_xlsx",
      "csv_to_xlsx",
    ],
    ["xlsx", "xls", "xlsm", "csv"],
  ),
  row(
    "excel_app",
    "Живой Excel",
    "liveAppsExcel",
    ["excel_open_books", "excel_read", "excel_apply", "excel_pivot", "excel_chart", "excel_save", "excel_print", "excel_close"],
    [],
    "excel",
  ),
  row("docx", "Документы Word", "documents", ["read_docx", "docx_edit", "docx_compare", "create_docx"], [
    "docx",
    "doc",
    "rtf",
    "odt",
  ]),
  row(
    "word_app",
    "Живой Word",
    "liveAppsWord",
    ["word_open_docs", "word_read", "word_edit", "word_compare", "word_save", "word_print"],
    [],
    "word",
  ),
  row("pdf", "PDF", "documents", ["read_pdf", "pdf_pages"], ["pdf"]),
  row("email", "Почта", "email", [
    "email_accounts",
    "email_connect",
    "email_folders",
    "email_search",
    "email_read",
    "email_get_attachment",
    "email_draft",
    "email_send",
    "email_move",
    "email_flag",
  ]),
  row("browser", "Встроенный браузер", "browser", [
    "browser_open",
    "browser_show",
    "open_url",
    "browser_get_page",
    "browser_click",
    "browser_type",
    "browser_press_key",
    "browser_hover",
    "browser_select",
    "browser_scroll",
    "browser_drag",
    "browser_wait",
    "browser_back",
    "browser_forward",
    "browser_reload",
    "browser_new_tab",
    "browser_list_tabs",
    "browser_switch_tab",
    "browser_close_tab",
    "browser_screenshot",
    "browser_extract",
    "browser_get_network_summary",
    "browser_get_cookies_metadata",
    "browser_download",
    "browser_upload",
    "connect_browser",
  ]),
  row("desktop", "Рабочий стол", "shell", [
    "open_application",
    "open_file",
    "open_folder",
    "get_running_apps",
    "clipboard_read",
    "clipboard_write",
    "installed_apps",
    "default_app_for",
    "print_file",
  ]),
  row(
    "convert",
    "Конвертация файлов",
    "shell",
    ["convert_file", "install_program", "convert_document"],
    ["heic", "heif", "avif", "djvu", "fb2", "epub", "mobi", "mkv", "avi", "mov", "webm", "wmv", "3gp", "ogg", "opus", "amr", "flac", "wma"],
    null,
    ["shell", "desktop", "pdf", "docx", "files"],
  ),
  row("computer", "Экран, мышь и клавиатура", "computer", [
    "get_screen_size",
    "list_windows",
    "get_active_window",
    "take_screenshot",
    "look_at_screen",
    "ui_tree",
    "ui_find",
    "ui_click",
    "ui_set_value",
    "ui_read_text",
    "focus_window",
    "mouse_move",
    "mouse_click",
    "mouse_double_click",
    "mouse_drag",
    "mouse_scroll",
    "keyboard_type",
    "keyboard_press",
    "keyboard_hotkey",
  ]),
  row(
    "video",
    "Видео и моушн",
    "video",
    ["video_status", "video_setup", "video_project", "video_preview", "video_render"],
    [],
    null,
    ["files"],
  ),
  row("shell", "Терминал", "shell", ["run_command"]),
  row("ru_office", "Офисные знания РФ", null, [
    "validate_ids",
    "amount_in_words",
    "vat_calc",
    "business_days",
    "vacation_period",
    "format_ru",
  ]),
  row("finance", "Мои финансы", "finance", ["finance_query", "finance_add", "finance_edit", "finance_account"]),
  row("notes", "Заметки", null, ["notes_query", "notes_add", "notes_edit"]),
  row("calendar", "Календарь", null, ["calendar_query", "calendar_add", "calendar_edit"]),
];

export const GROUP_IDS: readonly GroupId[] = ROWS.map((r) => r.id);

/** The group table with the skills merged in; fails when the pack lacks a group's skill. */
export function buildGroupTable(pack: SkillPack = skillPack): ToolGroup[] {
  return ROWS.map((r) => {
    const skill = skillOf(r.id, pack);
    const group: ToolGroup = {
      ...r,
      requestHint: REQUEST_PATTERNS[r.id],
      contextHint: FOREGROUND_PATTERNS[r.id] ?? null,
      summary: skill.summary,
    };
    if (skill.method) group.method = skill.method;
    if (skill.section_note) group.sectionNote = skill.section_note;
    return group;
  });
}

export const toolGroups: readonly ToolGroup[] = buildGroupTable();

const groupById = new Map<string, ToolGroup>(toolGroups.map((g) => [g.id, g]));
const groupOfTool = new Map<string, GroupId>();
for (const g of toolGroups) for (const name of g.tools) groupOfTool.set(name, g.id);

export function toolGroup(id: string): ToolGroup | undefined {
  return groupById.get(id);
}

export function isGroupId(id: unknown): id is GroupId {
  return typeof id === "string" && groupById.has(id);
}

/** The group that lists the tool, or "core". */
export function toolGroupOf(name: string): GroupId | "core" {
  return groupOfTool.get(name) ?? "core";
}

/** "id — summary" for each given group. */
export function listingLine(group: ToolGroup): string {
  return `${group.id} — ${group.summary}`;
}
