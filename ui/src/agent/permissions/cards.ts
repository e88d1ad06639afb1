// The four texts of a permission card: a title that names the action and its
// object, a note that says what will happen and what can be undone, the shell
// command when there is one, and the call's arguments. Texts come from the
// dictionary of the current interface language.

import { toolDefinition } from "../../catalog";
import { currentLanguage, dictionaryFor, type Language } from "../../i18n/language";
import type { Dictionary } from "../../i18n/dictionaries";
import { formatBytesIn } from "../../i18n/intl";
import { commandDanger, hotkeyCombination, hotkeyNote, isFormSubmission, isProtectedPath } from "./dangerous";
import { FILE_TOOLS, callPaths, isTrashFolder, sourcePaths } from "./tools";
import { comparablePath, hiddenInHome, isInside } from "./roots";
import { slashed } from "../../platform/paths";

export interface WindowBounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** A window the runner has seen on the screen. */
export interface KnownWindow {
  id: number;
  app: string;
  title?: string | null;
  bounds?: WindowBounds | null;
}

/** A program the install tool knows: its id, title, size and whether it needs an administrator. */
export interface InstallProgram {
  id: string;
  title: string;
  sizeMb: number;
  admin?: boolean;
}

export interface CardCall {
  name: string;
  args?: unknown;
}

export interface CardContext {
  workspacePath?: string | null;
  /** The home folder: a path in a hidden folder of it is asked about without a working folder too. */
  homePath?: string | null;
  knownWindows?: readonly KnownWindow[] | null;
  /** The address of the page a browser call works on. */
  currentBrowserUrl?: string | null;
  /** Programs of the install catalogue; none until the catalogue is there. */
  installCatalog?: readonly InstallProgram[] | null;
  /** The dictionary's language; the current interface language by default. */
  language?: Language;
  /** For email_send: the recipients the program will use, found beforehand; null when unknown. */
  mailRecipients?: readonly string[] | null;
}

export interface PermissionCardTexts {
  title: string;
  note: string | null;
  command: string | null;
  details: string;
}

const DETAIL_LIMIT = 400;
const WINDOW_TITLE_LIMIT = 72;

type Args = Record<string, unknown>;

function argsOf(call: CardCall): Args {
  return call.args !== null && typeof call.args === "object" && !Array.isArray(call.args) ? (call.args as Args) : {};
}

function text(value: unknown): string | null {
  return typeof value === "string" && value.trim() !== "" ? value : null;
}

function lastSegment(value: string): string {
  const path = slashed(value.trim()).replace(/\/+$/, "");
  return path.slice(path.lastIndexOf("/") + 1);
}

function cut(value: string, limit: number): string {
  return value.length > limit ? `${value.slice(0, limit)}…` : value;
}

function detailValue(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

/** The tool's name, then one "key: value" line per argument, each value cut to 400 characters. */
export function permissionDetails(call: CardCall): string {
  const lines = [typeof call.name === "string" ? call.name : String(call.name)];
  for (const [key, value] of Object.entries(argsOf(call))) lines.push(`${key}: ${cut(detailValue(value), DETAIL_LIMIT)}`);
  return lines.join("\n");
}

/** The trimmed command of a run_command call, or null. */
export function permissionCommand(call: CardCall): string | null {
  if (call.name !== "run_command") return null;
  const command = argsOf(call).command;
  return typeof command === "string" && command.trim() ? command.trim() : null;
}

class Texts {
  readonly d: Dictionary;
  readonly p: Dictionary["agent"]["permissions"];
  readonly language: Language;

  constructor(readonly context: CardContext) {
    this.language = context.language ?? currentLanguage();
    this.d = dictionaryFor(this.language);
    this.p = this.d.agent.permissions;
  }

  /** The last path segment of a text argument, quoted; "" without one. */
  object(value: unknown): string {
    const t = text(value);
    if (t === null) return "";
    const name = lastSegment(t);
    return name ? this.d.agent.quote(name) : "";
  }

  /** The last path segment quoted, or "from a file" when there is none. */
  fileName(value: unknown): string {
    const name = typeof value === "string" ? lastSegment(value) : "";
    return name ? this.d.agent.quote(name) : this.p.fromFile;
  }

  /** A book or document name: the file name of a non-blank argument, else "". */
  docName(value: unknown): string {
    return text(value) === null ? "" : this.fileName(value);
  }

  windowLabel(window: KnownWindow): string {
    const app = typeof window.app === "string" ? window.app.trim() : "";
    const shown = app ? app.charAt(0).toUpperCase() + app.slice(1) : this.p.someApp;
    const rawTitle = typeof window.title === "string" ? window.title.trim() : "";
    if (!rawTitle || rawTitle.toLowerCase() === app.toLowerCase()) return shown;
    const title = rawTitle.length > WINDOW_TITLE_LIMIT ? `${rawTitle.slice(0, WINDOW_TITLE_LIMIT).trimEnd()}…` : rawTitle;
    return `${shown} ${this.d.agent.quote(title)}`;
  }

  windows(): readonly KnownWindow[] {
    return Array.isArray(this.context.knownWindows) ? this.context.knownWindows : [];
  }

  windowOf(args: Args): KnownWindow | null {
    const id = args.window_id;
    if (typeof id !== "number") return null;
    return this.windows().find((w) => w && w.id === id) ?? null;
  }

  windowAt(args: Args): KnownWindow | null {
    const { x, y } = args;
    if (typeof x !== "number" || typeof y !== "number") return null;
    return (
      this.windows().find((w) => {
        const b = w?.bounds;
        return !!b && x >= b.x && x <= b.x + b.width && y >= b.y && y <= b.y + b.height;
      }) ?? null
    );
  }

  destination(): string {
    const url = this.context.currentBrowserUrl;
    if (typeof url !== "string" || !url.trim()) return this.p.note.destinationUnknown;
    try {
      const host = new URL(url.trim()).host;
      if (host) return this.p.note.destinationSite(host);
    } catch {
      // not an address: the page is named by what is known
    }
    return this.p.note.destinationPage(url.trim().slice(0, 80));
  }
}

function format(value: unknown): string | null {
  const t = text(value);
  return t === null ? null : t.trim().replace(/^\./, "").toUpperCase();
}

function recipientsOf(args: Args): string[] {
  const out: string[] = [];
  for (const key of ["recipients", "cc", "bcc"]) {
    const value = args[key];
    if (Array.isArray(value)) {
      for (const item of value) if (typeof item === "string" && item.trim()) out.push(item.trim());
    } else if (typeof value === "string" && value.trim()) {
      out.push(value.trim());
    }
  }
  return out;
}

/** The recipients found for the call when known, else the ones its arguments name. */
function sendRecipients(t: Texts, args: Args): readonly string[] {
  const found = t.context.mailRecipients;
  return found && found.length > 0 ? found : recipientsOf(args);
}

function hasEntries(value: unknown): boolean {
  if (Array.isArray(value)) return value.some((v) => typeof v === "string" && v.trim() !== "");
  return typeof value === "string" && value.trim() !== "";
}

function mailStart(body: unknown): string {
  const t = typeof body === "string" ? body.trim() : "";
  return t.length > 200 ? `${t.slice(0, 200)}…` : t;
}

function convertTitle(t: Texts, args: Args): string {
  const c = t.p.title.convert;
  const paths = Array.isArray(args.paths) ? args.paths.filter((p): p is string => typeof p === "string" && p.trim() !== "") : [];
  const path = text(args.path);
  const isFolder = path !== null && !/\.[A-Za-z0-9]{1,5}$/.test(lastSegment(path));
  let object: string;
  if (paths.length > 1) object = c.files(paths.length);
  else if (isFolder) object = c.filesFrom(t.object(path));
  else object = path !== null ? t.object(path) : paths.length === 1 ? t.object(paths[0]) : "";
  const fmt = format(args.format);
  const options = args.options !== null && typeof args.options === "object" ? (args.options as Args) : {};
  switch (args.action) {
    case "compress":
      return c.compress(object, typeof options.target_mb === "number" ? options.target_mb : null);
    case "cut":
      return c.cut(object);
    case "extract_audio":
      return c.extractAudio(object, fmt);
    case "frames":
      return c.frames(object);
    case "merge":
      return c.merge(object, fmt);
    case "resize":
      return c.resize(object);
    default:
      if (isFolder && (fmt === "7Z" || fmt === "ZIP")) return c.pack(t.object(path), fmt);
      return c.convert(object, fmt);
  }
}

function title(t: Texts, call: CardCall, args: Args): string {
  const T = t.p.title;
  const O = (key: string) => t.object(args[key]);
  const window = t.windowOf(args);
  const windowLabel = window ? t.windowLabel(window) : null;
  const count = (value: unknown) => (Array.isArray(value) ? value.length : 0);
  switch (call.name) {
    case "list_directory": return T.listDirectory(O("path"));
    case "search_files": return T.searchFiles(O("path"));
    case "read_file": return T.readFile(O("path"));
    case "read_pdf":
    case "read_xlsx":
    case "read_docx":
    case "xlsx_inspect":
    case "csv_read": return T.readDocument(O("path"));
    case "table_query": return T.tableQuery(O("path"));
    case "table_query_to_xlsx": return T.tableQueryToXlsx(O("path"), O("output"));
    case "csv_to_xlsx": return T.csvToXlsx(O("path"), O("output"));
    case "duplicates_report": return T.duplicatesReport(O("path"), O("output"));
    case "remove_duplicates": return T.removeDuplicates(O("path"));
    case "write_file": return T.writeFile(O("path"));
    case "edit_file": return text(args.output) !== null ? T.editFileCopy(O("output")) : T.editFile(O("path"));
    case "video_setup": return T.videoSetup;
    case "video_project": return T.videoProject(O("path"));
    case "video_preview": return T.videoPreview(O("path"));
    case "video_render": return T.videoRender(O("path"));
    case "create_xlsx": return T.createXlsx(O("path"));
    case "xlsx_edit": return text(args.output) !== null ? T.xlsxEditCopy(O("output")) : T.xlsxEdit(O("path"));
    case "docx_edit": return text(args.output) !== null ? T.docxEditCopy(O("output")) : T.docxEdit(O("path"));
    case "docx_compare": return T.docxCompare(O("from"), O("to"));
    case "pdf_pages":
      switch (args.operation) {
        case "merge": return T.pdfMerge(O("destination"));
        case "extract": return T.pdfExtract(O("path"));
        case "delete": return T.pdfDelete(O("path"));
        case "split": return T.pdfSplit(O("path"));
        case "rotate": return T.pdfRotate(O("path"));
        default: return T.pdfView(O("path"));
      }
    case "csv_write": return T.csvWrite(O("path"));
    case "create_docx": return T.createDocx(O("path"));
    case "copy_file": return T.copyFile(O("from"));
    case "move_file": return T.moveFile(O("from"));
    case "rename_file": return T.renameFile(O("path"), typeof args.new_name === "string" ? args.new_name : "");
    case "create_directory": return T.createDirectory(O("path"));
    case "extract_archive": return T.extractArchive(O("path"));
    case "file_info": return T.fileInfo(O("path"));
    case "find_duplicates": return T.findDuplicates(O("path"));
    case "batch_rename": return args.apply === true ? T.batchRename(O("path")) : T.batchRenamePlan(O("path"));
    case "apply_file_plan": return args.apply === true ? T.applyFilePlan(count(args.moves)) : T.applyFilePlanDraft;
    case "clipboard_read": return T.clipboardRead;
    case "clipboard_write": return T.clipboardWrite;
    case "print_file": return T.printFile(O("path"));
    case "create_archive": return T.createArchive(O("destination"));
    case "delete_file": return T.deleteFile(O("path"));
    case "restore_file_backup": return T.restoreFileBackup(O("path"));
    case "browser_download": return T.browserDownload;
    case "browser_upload": return T.browserUpload(O("path"));
    case "open_url": return T.openUrl;
    case "connect_browser": return T.connectBrowser;
    case "open_application": return T.openApplication(typeof args.application === "string" ? lastSegment(args.application) : "");
    case "open_file": return T.openFile(O("path"));
    case "open_folder": return T.openFolder(O("path"));
    case "run_command": return T.runCommand;
    case "mouse_click":
    case "mouse_double_click": {
      const under = t.windowAt(args);
      return T.click(call.name === "mouse_double_click", typeof args.button === "string" ? args.button : "", under ? t.windowLabel(under) : null);
    }
    case "look_at_screen":
      if (windowLabel) return T.screenWindow(windowLabel);
      if (args.region !== null && typeof args.region === "object" && !Array.isArray(args.region)) return T.screenRegion;
      return T.screenFull;
    case "look_at_image": return text(args.path) !== null ? T.image(t.fileName(args.path)) : T.imageFromFile;
    case "excel_open_books": return T.excelOpenBooks;
    case "word_open_docs": return T.wordOpenDocs;
    case "excel_read": return T.excelRead(typeof args.range === "string" ? args.range : null, t.docName(args.book));
    case "excel_apply": return T.excelApply(t.docName(args.book), count(args.operations));
    case "word_edit": return T.wordEdit(t.docName(args.doc), count(args.operations));
    case "excel_save":
      if (args.format === "pdf") return T.excelSavePdf(t.docName(args.book));
      if (args.format === "csv") return T.excelSaveCsv(t.docName(args.book));
      if (text(args.output) !== null) return T.excelSaveAs(t.fileName(args.output));
      return T.excelSave(t.docName(args.book));
    case "excel_print": return T.excelPrint(t.docName(args.book));
    case "excel_pivot": return T.excelPivot(t.docName(args.book));
    case "excel_chart": return T.excelChart(t.docName(args.book));
    case "word_read": return T.wordRead(args.scope === "selection", t.docName(args.doc));
    case "word_compare": return T.wordCompare(O("from"), O("to"));
    case "word_save":
      if (args.format === "pdf") return T.wordSavePdf(t.docName(args.doc));
      if (text(args.output) !== null) return T.wordSaveAs(t.fileName(args.output));
      return T.wordSave(t.docName(args.doc));
    case "word_print": return T.wordPrint(t.docName(args.doc));
    case "convert_document": return T.convertDocument(O("path"), format(args.format));
    case "convert_file": return convertTitle(t, args);
    case "install_program": return T.installProgram(installEntry(t, args)?.title ?? null);
    case "email_accounts": return T.emailAccounts;
    case "email_folders": return T.emailFolders;
    case "email_search": return T.emailSearch;
    case "email_read": return T.emailRead;
    case "email_flag": return T.emailFlag;
    case "email_get_attachment": return T.emailAttachment(O("destination"));
    case "email_draft": return T.emailDraft(typeof args.subject === "string" ? args.subject : "");
    case "email_send": {
      const attachments = Array.isArray(args.attachments) ? args.attachments.filter((a) => typeof a === "string" && a.trim()).length : 0;
      return T.emailSend(sendRecipients(t, args), typeof args.subject === "string" ? args.subject : "", attachments);
    }
    case "email_move": return T.emailMove(count(args.ids), typeof args.folder === "string" ? args.folder : "");
    case "ui_tree":
    case "ui_find": return T.uiRead(windowLabel);
    case "ui_click": return T.uiClick(typeof args.label === "string" ? args.label : "", windowLabel);
    case "ui_set_value": return T.uiSetValue(typeof args.label === "string" ? args.label : "", windowLabel);
    case "ui_read_text": return T.uiReadText(windowLabel);
    case "mouse_drag": return T.mouseDrag;
    case "keyboard_type": return T.keyboardType(typeof args.text === "string" ? args.text : "", args.press_enter === true);
    case "keyboard_press":
    case "keyboard_hotkey": return T.keyboardPress(hotkeyCombination(call.name, args));
    case "focus_window": {
      if (windowLabel) return T.focusWindow(windowLabel);
      if (text(args.app) !== null) return T.focusWindow((args.app as string).trim());
      if (typeof args.window_id === "number" || text(args.window_id) !== null) return T.focusWindow(T.windowNumber(String(args.window_id)));
      return T.fallback(toolDefinition(call.name)?.description ?? null, call.name);
    }
    default:
      return T.fallback(toolDefinition(call.name)?.description ?? null, typeof call.name === "string" ? call.name : "");
  }
}

function installEntry(t: Texts, args: Args): InstallProgram | null {
  const id = typeof args.id === "string" ? args.id.trim().toLowerCase() : "";
  if (!id) return null;
  return (t.context.installCatalog ?? []).find((p) => p && p.id === id) ?? null;
}

function installNote(t: Texts, args: Args): string {
  const entry = installEntry(t, args);
  if (!entry) return t.p.note.notInCatalog;
  const reason = typeof args.reason === "string" ? args.reason.trim().replace(/[.\s]+$/, "") : "";
  const size = formatBytesIn(t.language, entry.sizeMb * 1024 * 1024);
  // On Linux the program comes from the system's packages through apt.
  return t.d.agent.programs.windows(reason, size, entry.admin === true);
}

function workspaceNote(t: Texts, call: CardCall): string | null {
  const paths = callPaths(call);
  if (paths.length === 0) return null;
  const workspace = comparablePath(t.context.workspacePath);
  if (workspace === null) {
    // Without a working folder the home is open but for its hidden folders: a card for a path
    // there is asked for that reason, not for the missing folder.
    const home = t.context.homePath;
    if (sourcePaths(call).some((p) => hiddenInHome(p, home))) return t.p.note.hiddenSource;
    if (paths.some((p) => hiddenInHome(p, home))) return t.p.note.hiddenPath;
    return t.p.note.noWorkspace;
  }
  const inside = paths.every((p) => {
    const c = comparablePath(p);
    return c !== null && isInside(c, workspace);
  });
  return inside ? t.p.note.insideWorkspace : t.p.note.outsideWorkspace;
}

const MOVES_NAMED = 3;

/**
 * What the title leaves unnamed of the paths the call reads or moves: the files its text comes
 * from, and the moves of a confirmed plan.
 */
function namedPaths(t: Texts, call: CardCall, args: Args): string | null {
  const N = t.p.note;
  const quote = (path: string) => t.d.agent.quote(path.trim());
  const sources = sourcePaths(call);
  if (sources.length > 0) return N.readsFrom(sources.map(quote).join(", "), sources.length);
  if (call.name === "apply_file_plan" && args.apply === true && Array.isArray(args.moves)) {
    const moves = args.moves.filter(
      (m): m is { from: string; to: string } =>
        m !== null && typeof m === "object" && text((m as Args).from) !== null && text((m as Args).to) !== null,
    );
    if (moves.length === 0) return null;
    const named = moves.slice(0, MOVES_NAMED).map((m) => N.planMove(t.object(m.from), quote(m.to)));
    return N.planMoves(named.join(", "), moves.length - named.length);
  }
  return null;
}

function note(t: Texts, call: CardCall, args: Args): string | null {
  const own = toolNote(t, call, args);
  const named = namedPaths(t, call, args);
  return own && named ? `${own} ${named}` : (own ?? named);
}

function toolNote(t: Texts, call: CardCall, args: Args): string | null {
  const N = t.p.note;
  if (isFormSubmission(call.name, args)) return N.submitForm(t.destination());
  switch (call.name) {
    case "delete_file": return typeof args.path === "string" && isProtectedPath(args.path) ? N.deleteBroad : N.keepsPrevious;
    case "restore_file_backup": return N.restore;
    case "edit_file": return N.keepsPrevious;
    case "video_setup": return N.videoSetup;
    case "browser_upload": return N.upload(t.destination());
    case "look_at_screen":
      return typeof args.window_id === "number" || (args.region !== null && typeof args.region === "object") ? N.screenPart : N.screenFull;
    case "look_at_image": return N.image;
    case "excel_apply": return N.excelApply;
    case "excel_save": return text(args.output) !== null ? N.excelSaveAs : N.excelSave;
    case "excel_print": return N.excelPrint;
    case "word_print": return N.wordPrint;
    case "excel_pivot": return N.excelPivot;
    case "excel_chart": return N.excelChart;
    case "word_edit": return N.wordEdit;
    case "word_save":
      if (args.format === "pdf") return N.wordSavePdf;
      return text(args.output) !== null ? N.wordSaveAs : N.wordSave;
    case "word_compare": return N.wordCompare;
    case "convert_document": return N.convertDocument;
    case "convert_file": return N.convertFile;
    case "install_program": return installNote(t, args);
    case "email_send": {
      const recipients = sendRecipients(t, args);
      const start = mailStart(args.body);
      if (recipients.length > 0) return N.emailSend(recipients.join(", "), recipients.length, hasEntries(args.bcc), start);
      // Nobody could be named beforehand: say where the program will take the addresses from.
      if (typeof args.draft_id === "number") return N.emailSendDraft(start);
      if (typeof args.reply_to === "string") return N.emailSendReply(args.reply_all === true, start);
      return N.emailSendDraft(start);
    }
    case "email_draft": return N.emailDraft;
    case "email_move": return isTrashFolder(args.folder, true) ? N.emailTrash : N.emailMove;
    case "email_get_attachment": return N.emailAttachment;
    case "browser_download": return N.download;
    case "open_url": return N.openUrl;
    case "connect_browser": return N.connectBrowser;
    case "open_file": return N.openFile;
    case "run_command":
      switch (commandDanger(args.command)) {
        case "destructive": return N.commandBroad;
        case "kill": return N.commandClosesProgram;
        case "settings": return N.commandRegistry;
        default: return N.command;
      }
    case "keyboard_press":
    case "keyboard_hotkey": {
      const key = hotkeyNote(hotkeyCombination(call.name, args));
      return key ? t.p.hotkeys[key] : null;
    }
    case "mouse_click":
    case "mouse_double_click": return t.windowAt(args) ? null : N.clickUnknownWindow;
    default:
      return FILE_TOOLS.has(call.name) ? workspaceNote(t, call) : null;
  }
}

/** Title, note, command and details of the card for one call. */
export function permissionCard(call: CardCall, context: CardContext = {}): PermissionCardTexts {
  const t = new Texts(context);
  const args = argsOf(call);
  const name = typeof call.name === "string" ? call.name : "";
  const safeCall = { name, args: call.args };
  return {
    title: isFormSubmission(name, args) ? t.p.title.submitForm : title(t, safeCall, args),
    note: note(t, safeCall, args),
    command: permissionCommand(safeCall),
    details: permissionDetails(safeCall),
  };
}

/** The card that asks to work on a site in the user's own browser, under the user's sign-in. */
export function userBrowserCard(call: CardCall, site: string, context: CardContext = {}): PermissionCardTexts {
  const t = new Texts(context);
  return {
    title: t.p.title.userBrowserSite(site),
    note: t.p.note.userBrowserSite,
    command: null,
    details: permissionDetails({ name: typeof call.name === "string" ? call.name : "", args: call.args }),
  };
}
