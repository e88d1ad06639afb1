// The common section of the English interface dictionary.

import { enh as h } from "../helpers";
import type { common as ru } from "../ru/common";

export const common: typeof ru = {
  product: "VELORA",
  actions: {
    ok: "OK",
    cancel: "Cancel",
    close: "Close",
    save: "Save",
    retry: "Retry",
    continue: "Continue",
    back: "Back",
    done: "Done",
    open: "Open",
    copy: "Copy",
    copied: "Copied",
    delete: "Delete",
    more: "Details",
  },
  records: {
    nothingWritten: (reason: string): string => `Nothing was recorded: ${h.str(reason)}.`,
    reasons: {
      noAccounts: "there is no account yet — add one in Accounts and settings",
      dateMismatch: "the day named didn't match the date",
      unconfirmed: "the record was waiting for your confirmation",
      duplicate: "the same record is already there",
      doneBeforeRestart: "it had already been recorded before the task restarted — not recorded twice",
      offline: "no connection to the VELORA server",
      conflict: "the record was changed on another device meanwhile",
      refused: "the record didn't pass the check",
    },
  },
  language: {
    title: "Language",
    hint: "Interface language. VELORA replies in the language you write in.",
    options: {
      system: "System default",
      ru: "Русский",
      en: "English",
    },
  },
};
