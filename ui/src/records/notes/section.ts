// The notes section as the program knows it: its tools for the runner, its
// line for the model, and the copy kept when another device's edit wins.

import { registerSection, type SectionModule } from "../sections";
import type { VaultSync } from "../vault/VaultSync";
import { NotesVault } from "./model";
import { notesContextBlock, runNotesTool, type NotesContext } from "./tools";

const vaults = new WeakMap<VaultSync, NotesVault>();
export function notesVaultOf(sync: VaultSync): NotesVault {
  let v = vaults.get(sync);
  if (!v) vaults.set(sync, (v = new NotesVault(sync)));
  return v;
}

export const notesModule: SectionModule = {
  id: "notes",
  runTool: (sync, name, args, context) => runNotesTool(sync, name, args, context as NotesContext),
  contextBlock: (sync, options) => notesContextBlock(notesVaultOf(sync).state, { fromSection: options?.section === "notes" }),
  onSuperseded: (sync, local, remote) => notesVaultOf(sync).keepCopy(local, remote),
  extend: (store) => ({ notes: notesVaultOf(store.vault) }),
};

export function registerNotes(): void {
  registerSection(notesModule);
}
