// The common section of the English interface dictionary.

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
