// The English dictionary: a chunk of its own, so a Russian start never loads it.

import { account as enAccount } from "./account";
import { agent as enAgent } from "./agent";
import { calendar as enCalendar } from "./calendar";
import { chat as enChat } from "./chat";
import { common as enCommon } from "./common";
import { finance as enFinance } from "./finance";
import { notes as enNotes } from "./notes";
import { panel as enPanel } from "./panel";
import { run as enRun } from "./run";
import type { Dictionary } from "../dictionaries";
export { nativeTexts } from "./native";
import { tolerant } from "../tolerant";

export const en: Dictionary = tolerant({
  common: enCommon,
  account: enAccount,
  chat: enChat,
  panel: enPanel,
  agent: enAgent,
  run: enRun,
  finance: enFinance,
  notes: enNotes,
  calendar: enCalendar,
});
