import { describe, expect, it } from "vitest";
import {
  COMPOSITE_TOOLS,
  INTERNAL_TOOLS,
  NATIVE_TOOLS,
  PAGE_SERVICE_TOOLS,
  READ_ONLY_TOOLS,
  RECORD_TOOLS,
  TOOL_NAMES,
  toolCallKey,
  toolCatalog,
  toolGroups,
} from "../catalog";
import { READING_TOOLS } from "../catalog";
import { CONSEQUENCE_FREE, FILE_TOOLS, MAIL_READS, OPENING_TOOLS, WRITING_TOOLS } from "./permissions/tools";

// The name sets the runner, the gate and the screens read, as they stand. Each
// set is drawn from the tools' own definitions; a facet set on the wrong tool,
// or dropped from one, changes a set here.
const sorted = (names: Iterable<string>) => [...names].sort();

const SETS: [string, ReadonlySet<string>, string[]][] = [
  [
    "read-only",
    READ_ONLY_TOOLS,
    [
      "amount_in_words", "business_days", "calendar_query", "clipboard_read", "csv_read", "default_app_for",
      "docx_compare", "email_accounts", "email_folders", "email_read", "email_search", "file_info",
      "finance_query", "find_duplicates", "format_ru", "get_active_window", "get_running_apps", "get_screen_size",
      "get_system_info", "installed_apps", "list_directory", "list_file_backups", "list_windows", "notes_query",
      "read_docx", "read_file", "read_pdf", "read_xlsx", "search_files", "table_query", "vacation_period",
      "validate_ids", "vat_calc", "velora_help", "video_status", "web_search", "xlsx_inspect",
    ],
  ],
  [
    "composite",
    COMPOSITE_TOOLS,
    [
      "apply_file_plan", "csv_to_xlsx", "duplicates_report", "remove_duplicates", "table_query_to_xlsx",
    ],
  ],
  [
    "page services",
    PAGE_SERVICE_TOOLS,
    [
      "send_to_phone", "velora_help",
    ],
  ],
  [
    "internal",
    INTERNAL_TOOLS,
    [
      "ask_user", "email_connect", "enable_tools", "memory", "set_plan", "set_task_title",
    ],
  ],
  [
    "records",
    RECORD_TOOLS,
    [
      "calendar_add", "calendar_edit", "calendar_query", "finance_account", "finance_add", "finance_edit",
      "finance_query", "notes_add", "notes_edit", "notes_query",
    ],
  ],
  [
    "native",
    NATIVE_TOOLS,
    [
      "amount_in_words", "batch_rename", "browser_back", "browser_click", "browser_close_tab", "browser_download",
      "browser_drag", "browser_extract", "browser_forward", "browser_get_cookies_metadata",
      "browser_get_network_summary", "browser_get_page", "browser_hover", "browser_list_tabs", "browser_new_tab",
      "browser_open", "browser_press_key", "browser_reload", "browser_screenshot", "browser_scroll",
      "browser_select", "browser_show", "browser_switch_tab", "browser_type", "browser_upload", "browser_wait",
      "business_days", "calc", "clipboard_read", "clipboard_write", "connect_browser", "convert_document",
      "convert_file", "copy_file", "create_archive", "create_directory", "create_docx", "create_xlsx", "csv_read",
      "csv_write", "default_app_for", "delete_file", "docx_compare", "docx_edit", "edit_file", "email_accounts",
      "email_draft", "email_flag", "email_folders", "email_get_attachment", "email_move", "email_read",
      "email_search", "email_send", "excel_apply", "excel_chart", "excel_close", "excel_open_books", "excel_pivot",
      "excel_print", "excel_read", "excel_save", "extract_archive", "file_info", "find_duplicates", "focus_window",
      "format_ru", "get_active_window", "get_running_apps", "get_screen_size", "get_system_info",
      "install_program", "installed_apps", "keyboard_hotkey", "keyboard_press", "keyboard_type", "list_directory",
      "list_file_backups", "list_windows", "look_at_image", "look_at_screen", "mouse_click", "mouse_double_click",
      "mouse_drag", "mouse_move", "mouse_scroll", "move_file", "open_application", "open_file", "open_folder",
      "open_url", "pdf_pages", "print_file", "read_docx", "read_file", "read_pdf", "read_xlsx", "rename_file",
      "restore_file_backup", "run_command", "search_files", "table_query", "take_screenshot", "ui_click",
      "ui_find", "ui_read_text", "ui_set_value", "ui_tree", "vacation_period", "validate_ids", "vat_calc",
      "video_preview", "video_project", "video_render", "video_setup", "video_status", "web_search",
      "word_compare", "word_edit", "word_open_docs", "word_print", "word_read", "word_save", "write_file",
      "xlsx_edit", "xlsx_inspect",
    ],
  ],
  [
    "path-confined",
    FILE_TOOLS,
    [
      "apply_file_plan", "batch_rename", "convert_document", "convert_file", "copy_file", "create_archive",
      "create_directory", "create_docx", "create_xlsx", "csv_read", "csv_to_xlsx", "csv_write", "delete_file",
      "docx_compare", "docx_edit", "duplicates_report", "edit_file", "extract_archive", "file_info",
      "find_duplicates", "list_directory", "move_file", "pdf_pages", "read_docx", "read_file", "read_pdf",
      "read_xlsx", "remove_duplicates", "rename_file", "restore_file_backup", "search_files", "table_query",
      "table_query_to_xlsx", "video_preview", "video_project", "video_render", "write_file", "xlsx_edit",
      "xlsx_inspect",
    ],
  ],
  [
    "opening",
    OPENING_TOOLS,
    [
      "browser_download", "email_get_attachment", "open_file", "open_folder",
    ],
  ],
  [
    "mail reads",
    MAIL_READS,
    [
      "email_accounts", "email_draft", "email_flag", "email_folders", "email_read", "email_search",
    ],
  ],
  [
    "writing outside the file group",
    WRITING_TOOLS,
    [
      "email_get_attachment",
    ],
  ],
  [
    "free of cards in mode consequence",
    CONSEQUENCE_FREE,
    [
      "excel_apply", "excel_chart", "excel_open_books", "excel_pivot", "excel_read", "open_application",
      "word_edit", "word_open_docs", "word_read",
    ],
  ],
  [
    "reading a file",
    READING_TOOLS,
    [
      "convert_document", "convert_file", "csv_read", "read_docx", "read_file", "read_pdf", "read_xlsx",
      "table_query", "xlsx_inspect",
    ],
  ],
];

const PATHLESS = [
  "amount_in_words", "business_days", "calc", "calendar_add", "calendar_edit", "calendar_query", "connect_browser",
  "email_accounts", "email_connect", "email_flag", "email_folders", "email_move", "email_read", "email_search",
  "finance_account", "finance_add", "finance_edit", "finance_query", "format_ru", "install_program", "memory",
  "notes_add", "notes_edit", "notes_query", "vacation_period", "validate_ids", "vat_calc", "velora_help",
  "video_setup", "video_status", "web_search",
];

// Each group's tools in the order the group lists them.
const GROUPS: Record<string, string[]> = {
  files: [
    "file_info", "find_duplicates", "remove_duplicates", "duplicates_report", "batch_rename", "apply_file_plan",
    "write_file", "edit_file", "copy_file", "move_file", "rename_file", "create_directory", "delete_file",
    "list_file_backups", "restore_file_backup", "extract_archive", "create_archive", "look_at_image",
  ],
  xlsx: [
    "xlsx_inspect", "read_xlsx", "table_query", "xlsx_edit", "csv_read", "csv_write", "create_xlsx",
    "table_query_to_xlsx", "csv_to_xlsx",
  ],
  excel_app: [
    "excel_open_books", "excel_read", "excel_apply", "excel_pivot", "excel_chart", "excel_save", "excel_print",
    "excel_close",
  ],
  docx: [
    "read_docx", "docx_edit", "docx_compare", "create_docx",
  ],
  word_app: [
    "word_open_docs", "word_read", "word_edit", "word_compare", "word_save", "word_print",
  ],
  pdf: [
    "read_pdf", "pdf_pages",
  ],
  email: [
    "email_accounts", "email_connect", "email_folders", "email_search", "email_read", "email_get_attachment",
    "email_draft", "email_send", "email_move", "email_flag",
  ],
  browser: [
    "browser_open", "browser_show", "open_url", "browser_get_page", "browser_click", "browser_type",
    "browser_press_key", "browser_hover", "browser_select", "browser_scroll", "browser_drag", "browser_wait",
    "browser_back", "browser_forward", "browser_reload", "browser_new_tab", "browser_list_tabs",
    "browser_switch_tab", "browser_close_tab", "browser_screenshot", "browser_extract",
    "browser_get_network_summary", "browser_get_cookies_metadata", "browser_download", "browser_upload",
    "connect_browser",
  ],
  desktop: [
    "open_application", "open_file", "open_folder", "get_running_apps", "clipboard_read", "clipboard_write",
    "installed_apps", "default_app_for", "print_file",
  ],
  convert: [
    "convert_file", "install_program", "convert_document",
  ],
  computer: [
    "get_screen_size", "list_windows", "get_active_window", "take_screenshot", "look_at_screen", "ui_tree",
    "ui_find", "ui_click", "ui_set_value", "ui_read_text", "focus_window", "mouse_move", "mouse_click",
    "mouse_double_click", "mouse_drag", "mouse_scroll", "keyboard_type", "keyboard_press", "keyboard_hotkey",
  ],
  video: [
    "video_status", "video_setup", "video_project", "video_preview", "video_render",
  ],
  shell: [
    "run_command",
  ],
  ru_office: [
    "validate_ids", "amount_in_words", "vat_calc", "business_days", "vacation_period", "format_ru",
  ],
  finance: [
    "finance_query", "finance_add", "finance_edit", "finance_account",
  ],
  notes: [
    "notes_query", "notes_add", "notes_edit",
  ],
  calendar: [
    "calendar_query", "calendar_add", "calendar_edit",
  ],
};

// The stage phrase of each tool, by stage.
const STAGES: Record<string, string[]> = {
  applyPlan: [
    "apply_file_plan",
  ],
  ask: [
    "ask_user",
  ],
  backups: [
    "list_file_backups",
  ],
  batchRename: [
    "batch_rename",
  ],
  browser: [
    "browser_back", "browser_close_tab", "browser_download", "browser_extract", "browser_forward",
    "browser_get_cookies_metadata", "browser_get_network_summary", "browser_list_tabs", "browser_press_key",
    "browser_reload", "browser_screenshot", "browser_select", "browser_switch_tab", "browser_upload",
  ],
  browserClick: [
    "browser_click", "browser_drag", "browser_hover",
  ],
  browserRead: [
    "browser_get_page",
  ],
  browserScroll: [
    "browser_scroll",
  ],
  browserShow: [
    "browser_show",
  ],
  browserType: [
    "browser_type",
  ],
  browserWait: [
    "browser_wait",
  ],
  calc: [
    "amount_in_words", "business_days", "calc", "format_ru", "validate_ids", "vat_calc",
  ],
  calendarQuery: [
    "calendar_query",
  ],
  calendarWrite: [
    "calendar_add", "calendar_edit",
  ],
  clickInWindow: [
    "ui_click",
  ],
  clipboardRead: [
    "clipboard_read",
  ],
  clipboardWrite: [
    "clipboard_write",
  ],
  command: [
    "run_command",
  ],
  compareDocuments: [
    "docx_compare", "word_compare",
  ],
  connectBrowser: [
    "connect_browser",
  ],
  convert: [
    "convert_file",
  ],
  convertDocument: [
    "convert_document",
  ],
  copyFile: [
    "copy_file",
  ],
  createArchive: [
    "create_archive",
  ],
  createDirectory: [
    "create_directory",
  ],
  createDocument: [
    "create_docx",
  ],
  createTable: [
    "create_xlsx",
  ],
  csvToXlsx: [
    "csv_to_xlsx",
  ],
  deleteFile: [
    "delete_file",
  ],
  duplicatesReport: [
    "duplicates_report",
  ],
  editDocument: [
    "docx_edit",
  ],
  editFile: [
    "edit_file",
  ],
  editTable: [
    "xlsx_edit",
  ],
  enableTools: [
    "enable_tools",
  ],
  excelBooks: [
    "excel_open_books",
  ],
  excelChart: [
    "excel_chart",
  ],
  excelClose: [
    "excel_close",
  ],
  excelEdit: [
    "excel_apply",
  ],
  excelPivot: [
    "excel_pivot",
  ],
  excelRead: [
    "excel_read",
  ],
  excelSave: [
    "excel_save",
  ],
  extractArchive: [
    "extract_archive",
  ],
  fileInfo: [
    "file_info",
  ],
  fillField: [
    "ui_set_value",
  ],
  financeAccount: [
    "finance_account",
  ],
  financeAdd: [
    "finance_add",
  ],
  financeEdit: [
    "finance_edit",
  ],
  financeQuery: [
    "finance_query",
  ],
  focusWindow: [
    "focus_window",
  ],
  inspectTable: [
    "xlsx_inspect",
  ],
  inspectWindow: [
    "ui_find", "ui_tree",
  ],
  installProgram: [
    "install_program",
  ],
  keyboard: [
    "keyboard_hotkey", "keyboard_press", "keyboard_type",
  ],
  listDirectory: [
    "list_directory",
  ],
  lookAround: [
    "default_app_for", "get_active_window", "get_running_apps", "get_screen_size", "get_system_info",
    "installed_apps", "list_windows",
  ],
  lookAtImage: [
    "look_at_image",
  ],
  lookAtScreen: [
    "look_at_screen", "take_screenshot",
  ],
  mailAttachment: [
    "email_get_attachment",
  ],
  mailConnect: [
    "email_connect",
  ],
  mailDraft: [
    "email_draft",
  ],
  mailFlag: [
    "email_flag",
  ],
  mailMove: [
    "email_move",
  ],
  mailRead: [
    "email_read",
  ],
  mailSearch: [
    "email_search",
  ],
  mailSend: [
    "email_send",
  ],
  mailbox: [
    "email_accounts", "email_folders",
  ],
  memory: [
    "memory",
  ],
  mouse: [
    "mouse_click", "mouse_double_click", "mouse_drag", "mouse_move", "mouse_scroll",
  ],
  moveFile: [
    "move_file",
  ],
  notesQuery: [
    "notes_query",
  ],
  notesWrite: [
    "notes_add", "notes_edit",
  ],
  openApp: [
    "open_application",
  ],
  openFile: [
    "open_file",
  ],
  openFolder: [
    "open_folder",
  ],
  openSite: [
    "browser_new_tab", "browser_open", "open_url",
  ],
  pdfPages: [
    "pdf_pages",
  ],
  plan: [
    "set_plan",
  ],
  print: [
    "excel_print", "print_file", "word_print",
  ],
  queryTable: [
    "table_query", "table_query_to_xlsx",
  ],
  readDocument: [
    "read_docx",
  ],
  readFile: [
    "read_file",
  ],
  readPdf: [
    "read_pdf",
  ],
  readTable: [
    "csv_read", "read_xlsx",
  ],
  readWindow: [
    "ui_read_text",
  ],
  removeDuplicates: [
    "remove_duplicates",
  ],
  renameFile: [
    "rename_file",
  ],
  restore: [
    "restore_file_backup",
  ],
  searchFiles: [
    "find_duplicates", "search_files",
  ],
  sendToPhone: [
    "send_to_phone",
  ],
  title: [
    "set_task_title",
  ],
  vacation: [
    "vacation_period",
  ],
  veloraHelp: [
    "velora_help",
  ],
  videoPreview: [
    "video_preview",
  ],
  videoProject: [
    "video_project",
  ],
  videoRender: [
    "video_render",
  ],
  videoSetup: [
    "video_setup",
  ],
  videoStatus: [
    "video_status",
  ],
  webSearch: [
    "web_search",
  ],
  wordDocs: [
    "word_open_docs",
  ],
  wordEdit: [
    "word_edit",
  ],
  wordRead: [
    "word_read",
  ],
  wordSave: [
    "word_save",
  ],
  writeFile: [
    "write_file",
  ],
  writeTable: [
    "csv_write",
  ],
};

describe("tool name sets drawn from the definitions", () => {
  it.each(SETS)("the %s set", (_label, set, names) => {
    expect(sorted(set)).toEqual(sorted(names));
  });

  it("the pathless set", () => {
    expect(sorted(toolCatalog.filter((d) => d.pathless).map((d) => d.name))).toEqual(sorted(PATHLESS));
  });

  it("each group lists its tools in catalog order", () => {
    expect(Object.fromEntries(toolGroups.map((g) => [g.id, [...g.tools]]))).toEqual(GROUPS);
  });

  it("each tool shows its own stage phrase", () => {
    const byStage: Record<string, string[]> = {};
    for (const name of TOOL_NAMES) (byStage[toolCallKey(name)] ??= []).push(name);
    for (const names of Object.values(byStage)) names.sort();
    expect(byStage).toEqual(STAGES);
  });
});
