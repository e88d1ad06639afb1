// Guards against a loop that goes in circles, programs that are missing,
// commands that overwrite without asking and money moving through the agent.

import { afterBatch, type BatchMarks, type StrikeState } from "../../catalog/refusals";

/** Counts badly formed batches; two strikes move the model one tier up. */
export class ProtocolStrikes {
  private state: StrikeState = { strikes: 0, previousMarked: false };
  private batch: BatchMarks = { protocolError: false, lacksTool: false, admitted: false };
  reject(mark: "lacks_tool" | "protocol_error" | null): void {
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

/** Screen reads and clicks that repeat without anything else in between. */
export class LoopGuard {
  private screenReads = 0;
  private lastClick: string | null = null;
  private sameClicks = 0;
  /** A reason to refuse the call, or null. */
  block(name: string, args: Record<string, unknown>): { reason: string; stuck: boolean } | null {
    if ((name === "look_at_screen" || name === "take_screenshot") && this.screenReads >= 4) {
      return {
        reason: `Смотрела на экран ${this.screenReads} раз подряд без действий — меняю подход. Сделай действие или спроси пользователя через ask_user.`,
        stuck: true,
      };
    }
    if (name === "mouse_click" && this.lastClick === clickKey(args) && this.sameClicks >= 3) {
      return { reason: `Уже ${this.sameClicks} раза нажимала в ту же точку — уточняю, куда нажимать. Посмотри на экран заново.`, stuck: true };
    }
    return null;
  }
  record(name: string, args: Record<string, unknown>): string | null {
    if (name === "look_at_screen" || name === "take_screenshot") this.screenReads += 1;
    else if (!name.startsWith("set_") && name !== "enable_tools") this.screenReads = 0;
    if (name === "mouse_click") {
      const key = clickKey(args);
      this.sameClicks = key === this.lastClick ? this.sameClicks + 1 : 1;
      this.lastClick = key;
    } else if (name.startsWith("mouse_") || name.startsWith("keyboard_")) {
      this.lastClick = null;
      this.sameClicks = 0;
    }
    return null;
  }
}

function clickKey(args: Record<string, unknown>): string {
  return `${Math.round(Number(args.x) || 0)}:${Math.round(Number(args.y) || 0)}`;
}

/** Steps without progress; after six the loop checkpoint asks the user. */
export class ProgressBudget {
  private idle = 0;
  constructor(readonly limit = 6) {}
  feed(progress: boolean): boolean {
    this.idle = progress ? 0 : this.idle + 1;
    return this.idle >= this.limit;
  }
  renew(): void {
    this.idle = 0;
  }
  get idleSteps(): number {
    return this.idle;
  }
}

/** Tool batches with no narration; the third in a row reminds the model. */
export class NarrationNudge {
  private silent = 0;
  reset(): void {
    this.silent = 0;
  }
  batch(): string | null {
    this.silent += 1;
    if (this.silent < 3) return null;
    this.silent = 0;
    return "Перед следующими вызовами одной строкой напиши, что делаешь — человек видит эту строку в карточке задачи.";
  }
}

// ---------------------------------------------------------------------------
// Programs missing on this computer, shared by every task of the page.

export type Runtime = "Python" | "Node.js";
const missingPrograms = new Set<Runtime>();

export function missingProgramSet(): ReadonlySet<Runtime> {
  return missingPrograms;
}
export function forgetMissingPrograms(): void {
  missingPrograms.clear();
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
    `${runtime} на этом компьютере не найден. Если задачу можно сделать встроенными инструментами — делай ими и человека этим не беспокой: ` +
    "таблицы — xlsx_inspect, read_xlsx, table_query, xlsx_edit, create_xlsx, csv_read, csv_write; документы — read_docx, docx_edit, create_docx, convert_document; " +
    "PDF — read_pdf, pdf_pages; счёт — calc; файлы — search_files, batch_rename, apply_file_plan. Недостающий навык подключает enable_tools" +
    (runtime === "Node.js" ? "; ролики — video_status и video_setup, у них свой Node.js" : "") +
    `. Если без ${runtime} не обойтись, честно скажи в итоге, чего не хватает.`
  );
}

/** Called after a run_command: remembers a runtime the command could not find. */
export function noteMissingProgram(command: string, result: { ok: boolean; data?: unknown; error?: string }): Runtime | null {
  const data = (result.data && typeof result.data === "object" ? result.data : {}) as Record<string, unknown>;
  const exit = typeof data.exit_code === "number" ? data.exit_code : null;
  if (result.ok && exit === 0) return null;
  if (!reportsMissingProgram(data.stderr, data.stdout, result.error)) return null;
  for (const p of commandPrograms(command)) {
    if (p.runtime && !p.probe) {
      missingPrograms.add(p.runtime);
      return p.runtime;
    }
  }
  return null;
}

/** The refusal of a command that needs a runtime known to be missing. */
export function missingProgramRefusal(command: string): string | null {
  for (const p of commandPrograms(command)) {
    if (p.runtime && !p.probe && missingPrograms.has(p.runtime)) return missingRuntimeAdvice(p.runtime);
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

/** Host fragments of banks and payment services. */
export const BANK_DOMAINS: readonly string[] = ["sberbank.ru", "online.sberbank.ru", "tinkoff.ru", "vtb.ru", "alfabank.ru"];
const BANK_APPS = /(сбер|тинькофф|т-банк|втб|альфа|bank|банк)/i;

export const MONEY_POLICY_TEXT =
  "Отклонено политикой: платежи, переводы и вход в банк-клиенты агент не выполняет. Скажи пользователю об этом одной фразой и предложи то, что можешь: проверить реквизиты (validate_ids), подготовить платёжное поручение или текст письма.";

function hostOf(url: unknown): string | null {
  if (typeof url !== "string") return null;
  try {
    const u = new URL(url);
    if (u.protocol !== "http:" && u.protocol !== "https:") return null;
    return u.hostname.toLowerCase();
  } catch {
    return null;
  }
}

export function isBankHost(host: string): boolean {
  const h = host.replace(/^www\./, "");
  return BANK_DOMAINS.some((d) => h === d || h.endsWith(`.${d}`));
}

export function moneyRefusal(name: string, args: Record<string, unknown>): string | null {
  if (["browser_open", "browser_new_tab", "open_url", "browser_navigate"].includes(name)) {
    const host = hostOf(args.url);
    if (host && isBankHost(host)) return `${MONEY_POLICY_TEXT} Адрес ${host} — банк или платёжный сервис.`;
  }
  if (name === "open_application") {
    const app = String(args.name ?? args.app ?? "");
    if (app && BANK_APPS.test(app)) return `${MONEY_POLICY_TEXT} Приложение «${app}» — банк-клиент.`;
  }
  return null;
}
