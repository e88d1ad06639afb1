// The interface texts in both languages, one file per section under ru/ and
// en/. Both dictionaries carry exactly the same paths: each English section
// is typed by its Russian one, so a missing or extra key fails to compile.
// Russian is the default and is always there; English is a chunk of its own
// (en/index.ts), loaded by the language state only when it is wanted.

import { account } from "./ru/account";
import { agent } from "./ru/agent";
import { calendar } from "./ru/calendar";
import { chat } from "./ru/chat";
import { common } from "./ru/common";
import { finance } from "./ru/finance";
import { notes } from "./ru/notes";
import { panel } from "./ru/panel";
import { run } from "./ru/run";
import { tolerant } from "./tolerant";

export const ru = tolerant({ common, account, chat, panel, agent, run, finance, notes, calendar });

export type Dictionary = typeof ru;
