// What the composer lets through and what it says in its empty field.

import type { Dictionary } from "../../i18n/dictionaries";

export interface ComposerRuleInput {
  text: string;
  attachments: number;
  busy: boolean;
  steer: boolean;
  disabled: boolean;
  disabledReason?: string | null;
  dragging: boolean;
  dictationDraft: boolean;
  placeholder?: string | null;
}

export interface ComposerRules {
  fieldDisabled: boolean;
  canSend: boolean;
  showSend: boolean;
  sendLabel: string;
  showStop: boolean;
  placeholder: string;
}

export function composerRules(input: ComposerRuleInput, t: Dictionary["chat"]["composer"]): ComposerRules {
  const fieldDisabled = input.disabled || (input.busy && !input.steer);
  const hasSomething = input.text.trim() !== "" || input.attachments > 0;
  const canSend = !fieldDisabled && hasSomething;
  let placeholder: string;
  if (input.dictationDraft) placeholder = "";
  else if (input.dragging) placeholder = t.dropHint;
  else if (input.disabled) placeholder = input.disabledReason || t.disabled;
  else if (input.busy && input.steer) placeholder = t.steerPlaceholder;
  else if (input.busy) placeholder = t.busy;
  else placeholder = input.placeholder || t.placeholder;
  return {
    fieldDisabled,
    canSend,
    showSend: !input.busy || input.steer,
    sendLabel: input.busy && input.steer ? t.sendSteer : t.send,
    showStop: input.busy,
    placeholder,
  };
}

/** The context chip's text: application, then the window title cut to 60 characters. */
export function contextChipText(appName: string, title: string | null | undefined, stillOpen: boolean, closedText: string): string {
  const raw = (title ?? "").trim();
  const cut = raw.length > 60 ? `${raw.slice(0, 59).trim()}…` : raw;
  const parts = cut ? `${appName} · ${cut}` : appName;
  return stillOpen ? parts : `${parts} ${closedText}`;
}
