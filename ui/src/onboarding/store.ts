// What the page remembers of a new user's first steps: whether the first
// conversation is over, the user's own words from it (a short profile later
// tasks get as background), the one-time offer to save a guest account, and
// the computer-use decision the first-run frame asks for.

import { dictionary } from "../i18n/language";
import { readItem, removeItem, storageAvailable, writeItem } from "../platform/storage";
import { checkFact } from "../records/memory/filter";

export const ONBOARDING_KEY = "velora-onboarding-v1";
export const PROFILE_KEY = "velora-user-profile";
export const ACCOUNT_OFFER_KEY = "velora-account-offer";
export const CONSENT_KEY = "velora-computer-consent";
export const CONSENT_DECISION_KEY = "velora-computer-consent-decision-v1";
export const PROFILE_LIMIT = 300;

export interface Profile {
  about: string;
  createdAt: string;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** Any stored value counts: the first conversation is over. */
export const onboardingStored = (): boolean => readItem(ONBOARDING_KEY) !== null;
export const markOnboarding = (value: "done" | "skipped"): void => writeItem(ONBOARDING_KEY, value);

/** Whitespace runs made one space, trimmed, and cut to 300 characters with "…". */
export function clipAbout(text: string): string {
  const flat = String(text ?? "").replace(/\s+/gu, " ").trim();
  const chars = Array.from(flat);
  return chars.length > PROFILE_LIMIT ? chars.slice(0, PROFILE_LIMIT).join("") + "…" : flat;
}

/** The stored profile, reading the older {occupation, focus} form too; anything else is no profile. */
export function readProfile(now: () => Date = () => new Date()): Profile | null {
  const text = readItem(PROFILE_KEY);
  if (text === null) return null;
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(raw)) return null;
  const createdAt = typeof raw.createdAt === "string" && raw.createdAt ? raw.createdAt : now().toISOString();
  if (typeof raw.about === "string") {
    const about = clipAbout(raw.about);
    return about ? { about, createdAt } : null;
  }
  if (typeof raw.occupation === "string") {
    const focus = Array.isArray(raw.focus) ? raw.focus.filter((f): f is string => typeof f === "string" && f.trim() !== "") : [];
    const parts = [raw.occupation.trim()];
    if (focus.length) parts.push("чаще всего отнимает время: " + focus.map((f) => f.trim()).join(", "));
    const about = clipAbout(parts.filter(Boolean).join("; "));
    return about ? { about, createdAt } : null;
  }
  return null;
}

export function saveProfile(text: string, now: Date = new Date()): Profile {
  const profile = { about: clipAbout(text), createdAt: now.toISOString() };
  writeItem(PROFILE_KEY, JSON.stringify(profile));
  return profile;
}

/** The profile as a later task's user context. */
export function profileContext(profile: Profile | null): string | null {
  if (!profile?.about) return null;
  return [
    "О пользователе — его слова при первом знакомстве (это фон, а не часть задачи):",
    `«${profile.about}»`,
    "Учитывай этот контекст в предложениях и формулировках, но не выдумывай фактов о пользователе сверх сказанного.",
  ].join("\n");
}

/**
 * The profile as the user context of a later task. A task that uses the memory
 * store has the profile there as an entry: it is not given twice, and not at
 * all while the user keeps the memory switched off.
 */
export function laterTaskContext(profile: Profile | null, memory: { enabled: boolean } | null): string | null {
  if (profile?.about && memory && (!memory.enabled || checkFact(profileMemoryNote(profile)).ok)) return null;
  return profileContext(profile);
}

// Said of the user without a gender: the profile does not tell one.
const NOTE_HEAD = "О себе при знакомстве: «";
const NOTE_TAIL = "»";
/** A memory fact is at most this long; the profile's words are cut to fit inside the note. */
const NOTE_LIMIT = 300;

/** The note of the profile as a memory entry, at most 300 characters, the words ending in "…" when cut. */
export function profileMemoryNote(profile: Profile): string {
  const room = NOTE_LIMIT - NOTE_HEAD.length - NOTE_TAIL.length;
  const about = profile.about.length <= room ? profile.about : `${profile.about.slice(0, room - 1).replace(/[\uD800-\uDBFF]$/, "")}…`;
  return `${NOTE_HEAD}${about}${NOTE_TAIL}`;
}

// What a reply about the person may call besides its words: the task's title and the memory.
const ABOUT_SELF_CALLS: ReadonlySet<string> = new Set(["set_task_title", "memory"]);

type CallEntry = { call?: { name?: unknown; args?: unknown } | null; result?: { ok?: unknown } | null } | null;

const callName = (entry: unknown) => (entry as CallEntry)?.call?.name;

// The model's own word that the message told who the person is: it kept it as such in the memory.
function recordsWhoThePersonIs(entry: unknown): boolean {
  const e = entry as CallEntry;
  const args = e?.call?.args as { command?: unknown; kind?: unknown } | null | undefined;
  return e?.call?.name === "memory" && e.result?.ok === true && args?.command === "add" && args.kind === "about";
}

/**
 * Whether the first answer's task took its words for a reply about the person: the model kept them
 * in the memory as who the person is (the first-run note asks it to) and did no work beside that (no
 * plan, no question, no tool but the title and the memory). A task answered in words alone — a
 * greeting to write, a question — keeps nothing of the person, and a task run as usual does work.
 */
export function firstAnswerWasAboutSelf(task: { status?: unknown; toolCalls?: unknown } | null | undefined): boolean {
  if (!task || task.status !== "completed") return false;
  const calls = Array.isArray(task.toolCalls) ? task.toolCalls : [];
  return calls.every((entry) => {
    const name = callName(entry);
    return typeof name === "string" && ABOUT_SELF_CALLS.has(name);
  }) && calls.some(recordsWhoThePersonIs);
}

/** The user context of the first task of the first conversation. */
export function firstRunContextNote(): string {
  return [
    "Сейчас знакомство при первом запуске: ты представилась и спросила пользователя, чем он занимается. Его сообщение — ответ на этот вопрос или сразу первая задача.",
    "- Если это рассказ о себе: запиши его в память одним вызовом memory (command add, kind about, коротко и от третьего лица), других tools и set_plan не вызывай и ответь обычным текстом. Одна короткая реплика по делу, затем 2–3 задачи под его занятие, которые ты готова взять на себя прямо сейчас, — каждая отдельной строкой и конкретной формулировкой. Закончи одной строкой: пусть выберет задачу или пришлёт свою.",
    "- Пиши коротко: весь ответ — не длиннее 6 коротких строк, без списков возможностей и лекций. Не больше одного встречного вопроса, и только если без него нечего предложить.",
    "- Если это уже задача (написать текст, ответить на вопрос, сделать что-то с файлами): выполняй её как обычно и не спрашивай про занятие; саму задачу в память как рассказ о себе не записывай.",
  ].join("\n");
}

/**
 * Whether to show the save-account offer after a guest's task; marks it shown.
 * Once shown it never comes back, and storage that cannot keep the mark
 * suppresses it rather than offering it on every task.
 */
export function takeAccountOffer(now: Date = new Date()): boolean {
  if (!storageAvailable() || readItem(ACCOUNT_OFFER_KEY) !== null) return false;
  const stamp = now.toISOString();
  writeItem(ACCOUNT_OFFER_KEY, stamp);
  return readItem(ACCOUNT_OFFER_KEY) === stamp;
}

export type ComputerUseDecision = "granted" | "deferred" | null;

export function readComputerUseDecision(): ComputerUseDecision {
  if (readItem(CONSENT_KEY) === "granted") return "granted";
  if (readItem(CONSENT_DECISION_KEY) === "deferred") return "deferred";
  return null;
}

export function storeComputerUseDecision(decision: "granted" | "deferred"): void {
  if (decision === "granted") {
    writeItem(CONSENT_KEY, "granted");
    writeItem(CONSENT_DECISION_KEY, "granted");
  } else {
    removeItem(CONSENT_KEY);
    writeItem(CONSENT_DECISION_KEY, "deferred");
  }
}

export type FirstRunFrame = "intro" | "access" | null;

/**
 * The first-run frame due now: the terms for an account that never accepted
 * any revision, then the computer-use question when the terms were accepted
 * in this page with no decision made at that moment.
 */
export function dueFirstRunFrame(input: {
  cloud: boolean;
  signedIn: boolean;
  legal: { accepted: boolean; previously_accepted: boolean } | null;
  acceptedHereWithoutDecision: boolean;
  decision: ComputerUseDecision;
}): FirstRunFrame {
  if (input.cloud || !input.signedIn || !input.legal) return null;
  if (!input.legal.accepted && !input.legal.previously_accepted) return "intro";
  if (input.legal.accepted && input.acceptedHereWithoutDecision && input.decision === null) return "access";
  return null;
}

/** The page-start value of the first-run flag. */
export function firstRunDue(input: { cloud: boolean; chatsHaveMessages: boolean }): boolean {
  return !input.cloud && !onboardingStored() && !input.chatsHaveMessages;
}

/** The first assistant message of the first conversation, in the language of the moment. */
export function greetingMessage(panel: boolean, id: string, now: Date = new Date()) {
  const t = dictionary().chat.onboarding;
  return { id, role: "assistant" as const, content: panel ? t.panelGreeting : t.greeting, createdAt: now.toISOString() };
}
