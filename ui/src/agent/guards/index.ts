// Guards against a loop that goes in circles, programs that are missing,
// commands that overwrite without asking and money moving through the agent.

import { afterBatch, type BatchMarks, type StrikeState } from "../../catalog/refusals";
import { toolGroupOf } from "../../catalog/groupTable";
import { siteOf } from "../../platform/userBrowser";
import { pluralRu } from "../../i18n/plural";

/** Counts badly formed batches; two strikes move the model one tier up. */
export class ProtocolStrikes {
  private state: StrikeState = { strikes: 0, previousMarked: false };
  private batch: BatchMarks = { protocolError: false, lacksTool: false, admitted: false };
  reject(mark: "lacks_tool" | "protocol_error" | null): void {
    this.batch.rejected = true;
    if (mark === "protocol_error") this.batch.protocolError = true;
    if (mark === "lacks_tool") this.batch.lacksTool = true;
  }
  accept(): void {
    this.batch.admitted = true;
  }
  /** Ends the batch; true when the tier should go up. */
  settle(): boolean {
    const next = afterBatch(this.state, this.batch);
    this.state = next.state;
    this.batch = { protocolError: false, lacksTool: false, admitted: false };
    return next.escalate;
  }
}

const OBSERVATION = new Set(["look_at_screen", "take_screenshot", "get_screen_size", "list_windows", "get_active_window", "set_plan", "set_task_title", "enable_tools"]);
const REPEAT_EXEMPT = new Set([
  ...OBSERVATION,
  "ask_user", "mouse_move", "mouse_click", "mouse_double_click", "mouse_drag", "mouse_scroll", "keyboard_type", "keyboard_press",
  "keyboard_hotkey", "browser_click", "browser_press_key", "browser_scroll", "browser_back", "browser_forward", "browser_reload",
  "ui_click", "browser_get_page", "browser_extract", "browser_screenshot", "browser_list_tabs", "ui_tree", "ui_find", "ui_read_text",
  "browser_wait",
]);
const isScreenRead = (name: string) => name === "look_at_screen" || name === "take_screenshot";

function clickKey(name: string, args: Record<string, unknown>): string | null {
  if (!["mouse_click", "mouse_double_click", "mouse_move"].includes(name)) return null;
  const x = Number(args.x);
  const y = Number(args.y);
  if (!Number.isFinite(x) || !Number.isFinite(y) || args.x === null || args.y === null) return null;
  return `${name}:${Math.round(x)},${Math.round(y)}`;
}

/** The error text without what changes from call to call. */
export function errorKey(name: string, error: string): string {
  const text = error
    .toLowerCase()
    .replace(/https?:\/\/\S+/g, "<url>")
    .replace(/"[^"]*"|'[^']*'|«[^»]*»|`[^`]*`/g, "<q>")
    .replace(/[a-z]:\\[^\s]*|\/[^\s]+/gi, "<path>")
    .replace(/\d+(?:[.,]\d+)?/g, "<n>")
    .replace(/\s+/g, " ")
    .trim()
    .slice(0, 80);
  return `${name}:${text}`;
}

export interface Block {
  reason: string;
  note: string;
  stuck: boolean;
}

/** Clicks on one point, screen reads without action, the same call and the same error again. */
export class LoopGuard {
  private readonly points = new Map<string, number>();
  private readsWithoutAction = 0;
  private scrolledSinceRead = false;
  private readonly repeats = new Map<string, number>();
  private readonly errors = new Map<string, number>();
  private readonly failedCalls = new Set<string>();

  block(name: string, args: Record<string, unknown>): Block | null {
    const key = clickKey(name, args);
    if (key && this.scrolledSinceRead) {
      return {
        reason: "После прокрутки экран сдвинулся, и координаты прошлого чтения указывают уже в другое место. Сначала look_at_screen, потом клик по координатам из его targets.",
        note: "После прокрутки экран сдвинулся — прежде чем нажимать, смотрю на него заново.",
        stuck: false,
      };
    }
    if (key && (this.points.get(key) ?? 0) >= 2) {
      const n = this.points.get(key) ?? 2;
      return {
        reason: `Ты уже ${n} раза нажимала ровно в точку (${String(args.x)}, ${String(args.y)}), и это ничего не дало. Значит неверна координата, а не действие: повтор её не исправит. Уточни цель — look_at_screen с region 400×300 вокруг этой точки — и кликай по новым координатам. Если цель не находится и там, открой объект иначе: правый клик по ссылке и «Копировать ссылку», клавиатура, меню приложения. Если и это не выходит — предложи человеку перехватить управление (ask_user): он сделает этот шаг сам и ответит «готово», а ты продолжишь с того, что увидишь на экране.`,
        note: `Нажимала в эту точку уже ${n} ${pluralRu(n, "раз", "раза", "раз")} без результата — ищу цель иначе.`,
        stuck: true,
      };
    }
    if (isScreenRead(name) && this.readsWithoutAction >= 5) {
      return {
        reason: `Это ${this.readsWithoutAction + 1}-е чтение экрана подряд без единого действия. Вопросами ты нужного не находишь — значит его нет там, где ты смотришь, или названо оно иначе. Сделай одно из трёх: действуй по тому, что уже видно; посмотри другое окно (list_windows → focus_window); или спроси пользователя (ask_user), где искать, — или предложи ему перехватить управление и сделать этот шаг самому. Смотреть на экран снова можно будет после любого из них.`,
        note: `Смотрела на экран ${this.readsWithoutAction} ${pluralRu(this.readsWithoutAction, "раз", "раза", "раз")} подряд без действий — меняю подход.`,
        stuck: true,
      };
    }
    return null;
  }

  record(name: string, args: Record<string, unknown>, callKey: string): void {
    const key = clickKey(name, args);
    if (key) this.points.set(key, (this.points.get(key) ?? 0) + 1);
    if (!REPEAT_EXEMPT.has(name)) this.repeats.set(callKey, (this.repeats.get(callKey) ?? 0) + 1);
    if (isScreenRead(name)) {
      this.readsWithoutAction += 1;
      this.scrolledSinceRead = false;
    } else if (!OBSERVATION.has(name)) this.readsWithoutAction = 0;
    if (name === "mouse_scroll") this.scrolledSinceRead = true;
  }

  warning(name: string, args: Record<string, unknown>, callKey: string): string | null {
    const key = clickKey(name, args);
    if (key && (this.points.get(key) ?? 0) >= 2) {
      return "Это уже второй клик в ту же точку. Если экран не изменился — координата неверна: уточни её через look_at_screen с region 400×300 вокруг цели. Третий такой же клик будет отклонён.";
    }
    if (isScreenRead(name) && this.readsWithoutAction > 3) {
      return `Это ${this.readsWithoutAction}-е чтение экрана подряд без единого действия. Не переспрашивай теми же словами: либо действуй по увиденному, либо ищи объект в другом окне, либо спроси пользователя. После 5-го подряд чтение экрана будет отклонено.`;
    }
    const n = this.repeats.get(callKey) ?? 0;
    if (!REPEAT_EXEMPT.has(name) && [3, 5, 8].includes(n)) {
      return `Вызов ${name} с этими же аргументами — уже ${n}-й за задачу, его результат есть выше. Если с тех пор ничего не менялось, повтор вернёт то же самое: используй полученное или смени подход. Если состояние менялось (файл переписан, данные обновились), перечитать — нормально.`;
    }
    return null;
  }

  failure(name: string, callKey: string, error: string): { notice: string; escalate: boolean } | null {
    if (this.failedCalls.has(callKey)) return null;
    this.failedCalls.add(callKey);
    const key = errorKey(name, error);
    const n = (this.errors.get(key) ?? 0) + 1;
    this.errors.set(key, n);
    if (n < 3) return null;
    return {
      notice: `Та же ошибка у ${name} уже ${n}-й раз — с разными аргументами. Значит, дело не в аргументах, а в подходе или окружении (файл занят другой программой, нет доступа, нет нужной программы): не повторяй приём, выбери другой путь или скажи человеку, что мешает.`,
      escalate: n === 5,
    };
  }
}

export const SPEND_STEP = 300_000;
const OLD_TIER_REASONS = new Set(["repeated_failure", "gui_loop", "tool_protocol"]);
const FAILURE_REASONS = new Set([...OLD_TIER_REASONS, "empty_response", "unparseable_response"]);

/** Replies without progress after a tier escalation, and what the task spends. */
export class ProgressBudget {
  escalated = false;
  base: number | null = null;
  idle = 0;
  stalled = 0;
  failureEscalation = false;
  private oldTierReply = false;

  get loopSuspected(): boolean {
    return this.stalled >= 3 || this.failureEscalation;
  }
  escalate(reason: string, credits: number | null): void {
    this.escalated = true;
    this.base = credits;
    this.idle = 0;
    this.oldTierReply = OLD_TIER_REASONS.has(reason);
    if (FAILURE_REASONS.has(reason)) this.failureEscalation = true;
  }
  reply(progress: boolean, credits: number | null): "no_progress" | "spend" | null {
    const firstAfterOldTier = this.oldTierReply;
    this.oldTierReply = false;
    if (progress) {
      this.idle = 0;
      this.stalled = 0;
      this.failureEscalation = false;
    } else {
      this.stalled += 1;
      if (this.escalated && !firstAfterOldTier) this.idle += 1;
    }
    if (!this.escalated || firstAfterOldTier) return null;
    if (this.idle >= 4) return "no_progress";
    if (this.base === null) this.base = credits;
    if (credits !== null && this.base !== null && credits - this.base >= SPEND_STEP) return "spend";
    return null;
  }
  renew(credits: number | null): void {
    this.idle = 0;
    this.stalled = 0;
    this.failureEscalation = false;
    if (this.escalated) this.base = credits;
  }
}

const isScreenOrBrowser = (name: string) => {
  const group = toolGroupOf(name);
  return group === "computer" || group === "browser";
};
export const NARRATION_NUDGE_TEXT =
  "Человек давно не видел от тебя ни слова и не понимает, что происходит. В следующем ответе вместе с вызовом напиши одну короткую фразу для него: что сейчас делаешь и зачем.";

/** Silent screen and browser steps; after six the model is asked for one line to the user. */
export class NarrationNudge {
  private silentSteps = 0;
  said(): void {
    this.silentSteps = 0;
  }
  ran(names: readonly string[]): boolean {
    this.silentSteps += names.filter(isScreenOrBrowser).length;
    if (this.silentSteps < 6) return false;
    this.silentSteps = 0;
    return true;
  }
}

// ---------------------------------------------------------------------------
// Programs missing on this computer, shared by every task of the page.

export type Runtime = "Python" | "Node.js";
const missingPrograms = new Set<Runtime>();
/** The command words that were not found, per runtime, in the order seen. */
const missingCommands = new Map<Runtime, Set<string>>();

export function missingProgramCommands(runtime: Runtime): string[] {
  return [...(missingCommands.get(runtime) ?? [])];
}
export function forgetMissingPrograms(): void {
  missingPrograms.clear();
  missingCommands.clear();
}

const WRAPPERS = new Set(["sudo", "env", "nohup", "time", "exec", "call", "command", "start", "cmd", "doas"]);
const SHELLS = new Set(["sh", "bash", "zsh", "dash"]);

export interface CommandProgram {
  runtime: Runtime | null;
  probe: boolean;
  words: string[];
}

/** The program each segment of a command line runs. */
export function commandPrograms(command: string): CommandProgram[] {
  const segments = command.split(/&&|\|\||;|\||\n|(?<![&>])&(?![&>])/);
  const out: CommandProgram[] = [];
  for (const segment of segments) {
    let words = segment.trim().split(/\s+/).filter(Boolean);
    for (;;) {
      if (words.length === 0) break;
      const w = words[0];
      if (/^[A-Za-z_][A-Za-z0-9_]*=/.test(w)) words = words.slice(1);
      else if (WRAPPERS.has(w.toLowerCase())) {
        words = words.slice(1);
        while (words.length && /^[-/]/.test(words[0])) words = words.slice(1);
      } else if (SHELLS.has(w)) {
        words = words.slice(1);
        while (words.length && words[0].startsWith("-")) words = words.slice(1);
        // `sh -c "python9 x"`: the quoted command is the program.
        if (words.length) words = words.join(" ").replace(/^["']|["']$/g, "").split(/\s+/);
      } else break;
    }
    if (words.length === 0) continue;
    const program = words[0].replace(/^["']|["']$/g, "").split("/").pop()!.toLowerCase();
    const runtime: Runtime | null = /^(python[0-9.]*|py|pip3?)$/.test(program) ? "Python" : /^(node|npm|npx)$/.test(program) ? "Node.js" : null;
    const probe = words.length === 2 && ["--version", "-v", "-V"].includes(words[1]);
    out.push({ runtime, probe, words });
  }
  return out;
}

const MISSING_PATTERNS = [
  /is not recognized as an internal or external command/i,
  /не является внутренней или внешней\s+командой/i,
  /is not recognized as the name of a cmdlet/i,
  /command not found/i,
  /not found: command/i,
  /:\s*\d+:\s*[^:\n]+:\s*not found/i,
  /no such file or directory/i,
];

/** True when a command's output says its program is not installed. */
export function reportsMissingProgram(...texts: unknown[]): boolean {
  return texts.some((t) => typeof t === "string" && MISSING_PATTERNS.some((re) => re.test(t)));
}

export function missingRuntimeAdvice(runtime: Runtime): string {
  return (
    "Если задачу можно сделать встроенными инструментами — делай ими и человека этим не беспокой: " +
    "таблицы — xlsx_inspect, read_xlsx, table_query, xlsx_edit, create_xlsx, csv_read, csv_write; документы — read_docx, docx_edit, create_docx, convert_document; " +
    "PDF — read_pdf, pdf_pages; счёт — calc; файлы — search_files, batch_rename, apply_file_plan. Недостающий навык подключает enable_tools" +
    (runtime === "Node.js" ? "; ролики — video_status и video_setup, у них свой Node.js" : "") +
    `. Если без ${runtime} не обойтись (запустить собственный скрипт человека, нужна программа, которой нет среди инструментов), не обходи и не устанавливай сама: спроси человека через ask_user — одной фразой зачем нужен ${runtime}, варианты «Установить ${runtime}» и «Сделать без него, как получится». Устанавливай только после его ответа (через run_command — человек увидит карточку разрешения), а без ответа сделай, что получится без ${runtime}, и скажи об этом в итоге.`
  );
}

/** The text for a program that is not there, with the advice. */
export function missingProgramText(runtime: Runtime, program: string): string {
  return `На этом компьютере нет ${runtime}: команда «${program}» не найдена. ${missingRuntimeAdvice(runtime)}`;
}

/** The first-message block while programs are known to be missing, or null. */
export function missingProgramsBlock(): string | null {
  if (missingPrograms.size === 0) return null;
  const runtimes = [...missingPrograms];
  const commands = runtimes.flatMap((r) => missingProgramCommands(r));
  return (
    `На этом компьютере не установлены: ${runtimes.join(", ")} (команды ${commands.join(", ")} не найдены в этом сеансе). ` +
    runtimes.map((r) => missingRuntimeAdvice(r)).join(" ")
  );
}

/**
 * Called after a run_command: a missing program joins the page-wide set and
 * the text for the model is returned; a successful run takes its programs out.
 */
export function noteMissingProgram(command: string, result: { ok: boolean; data?: unknown; error?: string }): string | null {
  const data = (result.data && typeof result.data === "object" ? result.data : {}) as Record<string, unknown>;
  const exit = typeof data.exit_code === "number" ? data.exit_code : null;
  const programs = commandPrograms(command).filter((p) => p.runtime && !p.probe);
  if (result.ok && (exit === null || exit === 0)) {
    for (const p of commandPrograms(command)) {
      if (p.runtime) {
        missingPrograms.delete(p.runtime);
        missingCommands.delete(p.runtime);
      }
    }
    return null;
  }
  const only = commandPrograms(command).every((p) => p.runtime || /^(cd|chdir|pushd|set|chcp)$/i.test(p.words[0] ?? ""));
  if (!reportsMissingProgram(data.stderr, data.stdout, result.error) && !(exit === 9009 && only)) return null;
  const first = programs[0];
  if (!first?.runtime) return null;
  const program = first.words[0] ?? "";
  missingPrograms.add(first.runtime);
  if (!missingCommands.has(first.runtime)) missingCommands.set(first.runtime, new Set());
  missingCommands.get(first.runtime)!.add(program);
  return missingProgramText(first.runtime, program);
}

/** The refusal of a command that needs a runtime known to be missing. */
export function missingProgramRefusal(command: string): string | null {
  for (const p of commandPrograms(command)) {
    if (p.runtime && !p.probe && missingPrograms.has(p.runtime)) {
      const program = p.words[0] ?? "";
      return `Команда не запускалась. ${missingProgramText(p.runtime, program)} Если человек говорит, что уже поставил ${p.runtime}, проверь «${program} --version» — такая проверка не отклоняется.`;
    }
  }
  return null;
}

const CONVERTERS = /\b(ffmpeg|poppler|pandoc|imagemagick|7zip|7-zip|libreoffice|calibre|djvu)\b/i;

/** Conversion programs are installed by install_program, and ffmpeg never overwrites silently. */
export function conversionRefusal(command: string): string | null {
  for (const p of commandPrograms(command)) {
    const [program, ...rest] = p.words.map((w) => w.toLowerCase());
    const installer = ["winget", "choco", "scoop", "brew", "apt", "apt-get"].includes(program ?? "");
    if (installer && rest.includes("install")) {
      const m = CONVERTERS.exec(rest.join(" "));
      if (m) {
        const id = m[1].toLowerCase().replace("7-zip", "7zip");
        return `Программы для конвертации ставит install_program, а не команда: вызови install_program с id "${id}" и reason одной фразой. Он сначала проверит, не стоит ли программа уже, и покажет человеку карточку с фактами; ask_user перед этим не нужен.`;
      }
    }
    if (program === "ffmpeg" && rest.includes("-y")) {
      return "FFmpeg с -y перезаписал бы существующий файл без вопроса — так нельзя: файл с этим именем может быть чужим. Клади результат в новый файл или используй convert_file.";
    }
  }
  return null;
}

// ---------------------------------------------------------------------------
// Money: the agent neither pays nor signs in to a bank.

/** Whole bank domains that carry no fragment below. */
export const BANK_DOMAINS: readonly string[] = ["sber.ru", "open.ru", "tochka.com", "nspk.ru"];
const BANK_HOST_FRAGMENTS = [
  "sberbank", "sbi.", "tinkoff", "tbank", "alfabank", "vtb.", "raiffeisen", "gazprombank", "psbank", "sovcombank", "rosbank",
  "uralsib", "pochtabank", "mtsbank", "modulbank", "openbank", "akbars", "yoomoney", "qiwi.", "paypal", "webmoney", "bank", "банк",
];
const JOINT = "[\\s\\-–—_.]*";
const BANK_APPS = new RegExp(
  [
    "сбер", "sber", "тинькоф", "tinkoff", "т-?банк", "t-?bank", "альфа", "alfa", "втб", "vtb", "райффайзен", "raiffeisen",
    "газпромбанк", "gazprombank", "почта" + JOINT + "банк", "pochta" + JOINT + "bank", "совкомбанк", "sovcombank", "росбанк", "rosbank",
    "уралсиб", "uralsib", "открытие", "otkritie", "псб", "psb", "мтс" + JOINT + "банк", "mts" + JOINT + "bank", "модуль", "modulbank",
    "точка", "tochka", "юmoney", "yoomoney", "qiwi", "киви", "webmoney",
    "клиент" + JOINT + "банк", "банк" + JOINT + "клиент", "интернет" + JOINT + "банк", "мобильн\\S*" + JOINT + "банк", "банк",
  ].join("|"),
  "iu",
);

export const MONEY_POLICY_TEXT =
  "Отклонено политикой: платежи, переводы и вход в банк-клиенты агент не выполняет. Скажи пользователю об этом одной фразой и предложи то, что можешь: проверить реквизиты (validate_ids), подготовить платёжное поручение или текст письма.";

export function isBankHost(host: string): boolean {
  const h = host.toLowerCase().replace(/^www\./, "");
  return BANK_HOST_FRAGMENTS.some((f) => h.includes(f)) || BANK_DOMAINS.some((d) => h === d || h.endsWith(`.${d}`));
}

/** The money policy's refusal of a call, or null; userSite is the user's-browser site the call works on. */
export function moneyRefusal(name: string, args: Record<string, unknown>, userSite: string | null = null): string | null {
  if (["browser_open", "browser_new_tab", "open_url", "browser_navigate"].includes(name)) {
    const host = siteOf(args.url);
    if (host && isBankHost(host)) return `${MONEY_POLICY_TEXT} Адрес ${host} — банк или платёжный сервис.`;
  }
  if (name === "open_application") {
    const app = String(args.name ?? args.app ?? "");
    if (app && BANK_APPS.test(app)) return `${MONEY_POLICY_TEXT} Приложение «${app}» — банк-клиент.`;
  }
  if (userSite && isBankHost(userSite)) return `${MONEY_POLICY_TEXT} Вкладка ушла на ${userSite} — банк или платёжный сервис.`;
  return null;
}

// ---------------------------------------------------------------------------
// Looking at the screen through a command or a script.

const SCRIPT_EXTENSIONS = /\.(py|pyw|ps1|psm1|bat|cmd|sh|zsh|js|mjs|cjs|ts|vbs|ahk|applescript|scpt)$/i;
const CAPTURE_PATTERNS: readonly RegExp[] = [
  /CopyFromScreen/i,
  /(^|[\s;|&"'`(])screencapture\b/i,
  /ImageGrab/i,
  /pyautogui\s*\.\s*screenshot/i,
  /\bimport\s+mss\b|\bfrom\s+mss\b|\bmss\s*\.\s*mss\s*\(/i,
  /savescreenshot/i,
  /\b(Get|Take|New)-Screenshot\b/i,
  /SnippingTool|ms-screenclip:/i,
  /(^|[\s;|&"'`(])scrot\b/i,
  /gnome-screenshot/i,
  /(^|[\s;|&"'`(])spectacle\b/i,
  /\bxwd\b[^\n]*-root/i,
  /(^|[\s;|&"'`(])import\b[^\n]*-window\s+root/i,
  /-f\s+(gdigrab|x11grab|avfoundation)\b/i,
  /screenshot-desktop/i,
];

function capturesScreen(text: string): boolean {
  if (CAPTURE_PATTERNS.some((p) => p.test(text))) return true;
  if (/\bScreen\b/.test(text) && /\bBitmap\b/.test(text)) return true;
  return /\b(BitBlt|PrintWindow)\b/.test(text) && /\bGetDC\b|\bGetWindowDC\b|GetDesktopWindow|CreateDC/i.test(text);
}

export const SCREEN_COMMAND_TEXT =
  "Снимок экрана командой или скриптом — тот же взгляд на экран, а эта задача не про экран: смотреть на чужие окна нельзя ни инструментами, ни командами. Если не хватает данных, спроси их у пользователя через ask_user.";

/** A command, or a script written to a file, that captures the screen. */
export function capturesScreenByCommand(name: string, args: Record<string, unknown>): boolean {
  if (name === "run_command") return typeof args.command === "string" && capturesScreen(args.command);
  const path = typeof args.path === "string" ? args.path : "";
  if (!SCRIPT_EXTENSIONS.test(path)) return false;
  if (name === "write_file") return typeof args.content === "string" && capturesScreen(args.content);
  if (name === "edit_file" && Array.isArray(args.edits)) {
    return args.edits.some((e) => e && typeof e === "object" && typeof (e as { new?: unknown }).new === "string" && capturesScreen((e as { new: string }).new));
  }
  return false;
}
