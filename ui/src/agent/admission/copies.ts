// Copy or in place: a write over one of the user's existing files goes to a
// copy beside it unless the user wants the file itself changed.

import { executeNativeTool } from "../../catalog";
import { ru } from "../../i18n/dictionaries";
import { dictionary } from "../../i18n/language";
import { randomUuid } from "../../platform/uuid";
import { askUser } from "../runtime/ask";
import type { AgentRuntime } from "../runtime/AgentRuntime";

export interface InPlaceRule {
  pathArg: string;
  copyArg: string;
  overwrite: boolean;
  live?: "excel" | "word";
  applies: (args: Record<string, unknown>) => boolean;
}

/** A path whose last part has an extension, as the attachment tool tells a file from a folder. */
function namesAFile(path: unknown): boolean {
  if (typeof path !== "string") return false;
  const last = path.replace(/\/+$/, "").split("/").pop() ?? "";
  const dot = last.lastIndexOf(".");
  return dot > 0 && dot < last.length - 1;
}

const empty = (v: unknown) => v === undefined || v === null || (typeof v === "string" && v.trim() === "");

export const IN_PLACE_RULES: Record<string, InPlaceRule> = {
  xlsx_edit: { pathArg: "path", copyArg: "output", overwrite: false, applies: (a) => empty(a.output) },
  docx_edit: { pathArg: "path", copyArg: "output", overwrite: false, applies: (a) => empty(a.output) },
  edit_file: { pathArg: "path", copyArg: "output", overwrite: false, applies: (a) => empty(a.output) },
  pdf_pages: {
    pathArg: "path",
    copyArg: "destination",
    overwrite: false,
    applies: (a) => empty(a.destination) && ["extract", "delete", "rotate"].includes(String(a.operation ?? a.op ?? "")),
  },
  create_docx: { pathArg: "path", copyArg: "path", overwrite: true, applies: () => true },
  create_xlsx: { pathArg: "path", copyArg: "path", overwrite: true, applies: () => true },
  write_file: { pathArg: "path", copyArg: "path", overwrite: true, applies: () => true },
  // Only a destination that names a file can stand over one: a folder gets a fresh dated name.
  email_get_attachment: { pathArg: "destination", copyArg: "destination", overwrite: true, applies: (a) => namesAFile(a.destination) },
  csv_write: { pathArg: "path", copyArg: "path", overwrite: true, applies: () => true },
  table_query_to_xlsx: { pathArg: "output", copyArg: "output", overwrite: true, applies: () => true },
  csv_to_xlsx: { pathArg: "output", copyArg: "output", overwrite: true, applies: () => true },
  duplicates_report: { pathArg: "output", copyArg: "output", overwrite: true, applies: () => true },
};

const IN_PLACE_WORDS =
  /(в\s+(этом\s+же|том\s+же|самом|исходном)\s+(файле|документе|книге|таблице|листе)|прямо\s+в\s+файле|в\s+исходник|поверх|без\s+копии|не\s+(делай|создавай)\s+копи|перезапиши|сохрани\s+в\s+тот\s+же\s+файл|правь\s+сам\s+исходник|не\s+создавай\s+новый\s+файл|не\s+плоди\s+файлы|на\s+месте)/i;

export function asksForInPlace(texts: readonly string[]): boolean {
  return texts.some((t) => IN_PLACE_WORDS.test(t));
}

/** "{stem} (ВЕЛОРА){ext}", then " (ВЕЛОРА 2)" and on; a name already numbered continues from there. */
export function copyNameCandidates(path: string): string[] {
  const slash = path.lastIndexOf("/");
  const folder = path.slice(0, slash + 1);
  const name = path.slice(slash + 1);
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 ? name.slice(dot) : "";
  let stem = dot > 0 ? name.slice(0, dot) : name;
  let start = 1;
  const numbered = / \(ВЕЛОРА(?: (\d+))?\)$/.exec(stem);
  if (numbered) {
    start = (numbered[1] ? Number(numbered[1]) : 1) + 1;
    stem = stem.slice(0, numbered.index);
  }
  const out: string[] = [];
  for (let n = start; n <= 99; n++) out.push(`${folder}${stem} (ВЕЛОРА${n === 1 ? "" : ` ${n}`})${ext}`);
  out.push(`${folder}${stem} (ВЕЛОРА ${Date.now()})${ext}`);
  return out;
}

// Case stays in the key: on Linux "Report.xlsx" and "report.xlsx" are two files, and a shared
// copy path would let one result overwrite the other.
export function copyCacheKey(path: string): string {
  return path.replace(/\\/g, "/").replace(/\/+$/, "");
}

async function exists(rt: AgentRuntime, path: string): Promise<boolean> {
  try {
    const info = (await executeNativeTool({ id: randomUuid(), name: "file_info", args: { path } }, null, null, rt.task?.id ?? null)) as {
      ok: boolean;
      data?: { size?: unknown };
    };
    return info.ok && typeof info.data?.size === "number";
  } catch {
    return false;
  }
}

export class CopyDecisions {
  private verdict: "copy" | "in_place" | null = null;
  private readonly copies = new Map<string, string>();
  readonly writtenCopies = new Set<string>();

  constructor(private readonly createdByTask: (path: string) => boolean) {}

  async freeCopyPath(rt: AgentRuntime, source: string): Promise<string> {
    const key = copyCacheKey(source);
    const cached = this.copies.get(key);
    if (cached) return cached;
    const candidates = copyNameCandidates(source);
    let chosen = candidates[candidates.length - 1];
    let tried = 0;
    for (const candidate of candidates) {
      if (!(await exists(rt, candidate))) {
        chosen = candidate;
        break;
      }
      if (++tried >= 20) break;
    }
    this.copies.set(key, chosen);
    return chosen;
  }

  /** The redirected arguments and the notice, or null to write in place. */
  async apply(rt: AgentRuntime, name: string, args: Record<string, unknown>): Promise<{ args: Record<string, unknown>; notice: string } | null> {
    const rule = IN_PLACE_RULES[name];
    if (!rule || !rule.applies(args)) return null;
    const path = args[rule.pathArg];
    if (typeof path !== "string" || !path) return null;
    if (this.createdByTask(path)) return null;
    if (rule.overwrite && !(await exists(rt, path))) return null;
    if (this.verdict === null) this.verdict = await this.decide(rt, path);
    if (this.verdict === "in_place") return null;
    const copy = await this.freeCopyPath(rt, path);
    this.writtenCopies.add(copyCacheKey(copy));
    return {
      args: { ...args, [rule.copyArg]: copy },
      notice: `Исходный файл не изменён: результат записан в копию ${copy} — исходник остаётся как был, так решил пользователь. Дальше работай с копией и назови её в итоге.`,
    };
  }

  private async decide(rt: AgentRuntime, path: string): Promise<"copy" | "in_place"> {
    const texts = [rt.task?.request ?? "", ...(rt.task?.amendments ?? []).map((a) => a.text)];
    // The step lines keep their dictionary paths: they read in the language of the moment.
    const keys = (title: string, detail: string) => ({ titleKey: `run.inPlace.${title}`, detailKey: `run.inPlace.${detail}` });
    const t = dictionary().run.inPlace;
    if (asksForInPlace(texts)) {
      rt.log("system", t.explicit, t.explicitDetail, keys("explicit", "explicitDetail"));
      return "in_place";
    }
    if (!rt.callbacks.onQuestion) return "copy";
    const name = path.split("/").pop() ?? path;
    const copyName = copyNameCandidates(path)[0].split("/").pop() ?? "";
    // The question is asked in the interface language; the answer is its label, in whichever
    // language it was offered (a phone or a reply typed later may carry the Russian one).
    const question = t.question(name);
    const result = await askUser(rt, {
      id: randomUuid(),
      name: "ask_user",
      args: {
        questions: [
          {
            question,
            header: t.header,
            options: [
              { label: t.copyLabel, description: t.copyDescription(copyName) },
              { label: t.inPlaceLabel, description: t.inPlaceDescription },
            ],
          },
        ],
      },
    });
    const answers = (result.ok && result.data && typeof result.data === "object" ? (result.data as { answers?: Record<string, unknown> }).answers : null) ?? {};
    const answer = String(answers[question] ?? "");
    const inPlace = [t.inPlaceLabel, ru.run.inPlace.inPlaceLabel].some((label) => answer.startsWith(label));
    // "The source stays as it was" is true of the copy only; the file changed in place has its backup.
    if (inPlace) rt.log("system", t.decidedInPlace, t.inPlaceDescription, keys("decidedInPlace", "inPlaceDescription"));
    else rt.log("system", t.decidedCopy, t.decisionDetail, keys("decidedCopy", "decisionDetail"));
    return inPlace ? "in_place" : "copy";
  }

  /** The user's answer to the copy-or-change question, or what the request said; null before either. */
  get decided(): "copy" | "in_place" | null {
    return this.verdict;
  }
}
