// The page's first-run flag and the rule that turns the first answer into the
// user's profile. Task submission asks here which user context a task gets.

import { trackEvent } from "../errors/telemetry";
import { randomUuid } from "../platform/uuid";
import {
  firstAnswerWasAboutSelf,
  firstRunContextNote,
  firstRunDue,
  greetingMessage,
  markOnboarding,
  onboardingStored,
  profileContext,
  readProfile,
  saveProfile,
  type Profile,
} from "./store";

type Greeting = ReturnType<typeof greetingMessage>;

const state: {
  active: boolean;
  /** The chat whose first answer was the first-run answer, while that conversation goes on. */
  conversationChat: string | null;
  profile: Profile | null;
  /** The first answer's words, until its task ends and tells whether they were about the person. */
  answer: string | null;
  greeting: Greeting | null;
  listeners: Set<() => void>;
} = {
  active: false,
  conversationChat: null,
  profile: null,
  answer: null,
  greeting: null,
  listeners: new Set(),
};

const changed = () => {
  for (const l of [...state.listeners]) l();
};

/** At page start: the flag is set for a fresh page whose chats have no messages. */
export function initFirstRun(input: { cloud: boolean; chatsHaveMessages: boolean }): boolean {
  state.active = firstRunDue(input);
  state.profile = readProfile();
  // A user who already has conversations never meets the first one.
  if (!state.active && !onboardingStored()) markOnboarding("done");
  changed();
  return state.active;
}

export const firstRunActive = (): boolean => state.active;

/**
 * The first-run conversation runs from the greeting until the user goes on past the agent's
 * answer to the first reply: another message, or another chat or section.
 */
export const firstRunConversationRuns = (): boolean => state.active || state.conversationChat !== null;

/** The window shows another chat, or a record section (null): the first-run conversation is over. */
export function leaveFirstRunConversation(shownChatId: string | null): void {
  if (state.conversationChat === null || state.conversationChat === shownChatId) return;
  state.conversationChat = null;
  changed();
}
export const currentProfile = (): Profile | null => state.profile;

export function subscribeFirstRun(listener: () => void): () => void {
  state.listeners.add(listener);
  return () => void state.listeners.delete(listener);
}

/** The greeting of the first conversation, made once per page. */
export function firstRunGreeting(panel = false): Greeting {
  if (!state.greeting) state.greeting = greetingMessage(panel, randomUuid());
  return state.greeting;
}

export function skipFirstRun(): void {
  trackEvent("onboarding_skipped");
  markOnboarding("skipped");
  state.active = false;
  changed();
}

export interface FirstAnswer {
  /** The user context the task starts with. */
  userContext: string | null;
  /** The greeting to put before the user's message, when this is the first answer. */
  greeting: Greeting | null;
}

/**
 * A task submitted from the main window (not the phone, not a record section).
 * The first one while the flag is set is the first answer (it becomes the
 * profile when its task shows it was about the person); later ones get the
 * profile as background.
 */
export function contextForSubmission(text: string, source: "main" | "panel" | "phone", inSection: boolean, chatId: string | null = null): FirstAnswer {
  if (state.conversationChat !== null && source === "main" && !inSection) {
    state.conversationChat = null;
    changed();
  }
  if (state.active && source === "main" && !inSection) {
    state.active = false;
    if (!onboardingStored()) {
      state.conversationChat = chatId ?? "";
      // The words become the profile only once the task shows they were about the person, not a task.
      state.answer = text;
      markOnboarding("done");
      trackEvent("onboarding_completed", { answer_length: text.length });
      const greeting = firstRunGreeting();
      changed();
      return { userContext: firstRunContextNote(), greeting };
    }
    changed();
  }
  return { userContext: profileContext(state.profile), greeting: null };
}

/**
 * The task of the first answer ended. Its words are kept as the profile when the model took them for
 * a reply about the person (the first-run note asks it to keep those in the memory as who the person
 * is, with no work beside), and dropped when it ran or answered them as a task, or when the task did
 * not come to an answer at all.
 */
export function firstAnswerEnded(task: { status?: unknown; toolCalls?: unknown }): boolean {
  const text = state.answer;
  if (text === null) return false;
  state.answer = null;
  if (!firstAnswerWasAboutSelf(task)) return false;
  state.profile = saveProfile(text);
  changed();
  return true;
}
