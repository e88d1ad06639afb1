// The records code as the main window and task submission see it: per-user
// stores for the switched-on sections and the memory, their removal at
// sign-out, and the stores handed to every task.

import { setSubmitInputs, type MemoryStore as SubmitMemory } from "../submit/inputs";
import { registerCalendar } from "../records/calendar/section";
import { registerFinance } from "../records/finance";
import { registerNotes } from "../records/notes/section";
import { MEMORY_RULES } from "../records/memory/block";
import { MemoryStore } from "../records/memory/store";
import { provideRecords, type RecordsProvider, type RecordStores, type SectionSwitches } from "../records/stores";
import { dropSection, sectionLabel, sectionStore, type SectionId, type SectionStore } from "../records/sections";
import { makeVault, sectionTransport, UserSlot, wipeSection } from "../records/vault/sections";

const memorySlot = new UserSlot((userId) => new MemoryStore({ userId, vault: makeVault("memory", userId), transport: sectionTransport("memory") }));

interface Current {
  userId: string;
  memory: MemoryStore | null;
  sections: Partial<Record<SectionId, SectionStore>>;
}

let current: Current | null = null;

function forTasks(store: MemoryStore): SubmitMemory {
  return {
    get enabled() {
      return store.enabled;
    },
    lastSyncAt: () => store.lastSyncAt(),
    sync: () => store.syncNow(),
    block: () => store.block(true),
    rules: MEMORY_RULES,
    run: async (args, context) => {
      const c = (context ?? {}) as Record<string, unknown>;
      const given = (c.source && typeof c.source === "object" ? c.source : {}) as Record<string, unknown>;
      const source = { ...given, ...(typeof c.channel === "string" ? { channel: c.channel } : {}), ...(typeof c.chatId === "string" ? { chatId: c.chatId } : {}) };
      const answer = await store.runCommand(args, {
        source,
        allowDevice: c.allowDevice === true,
        provenance: (c.provenance as { userText?: string; toolText?: string } | undefined) ?? null,
      });
      return answer.ok ? { ok: true, data: answer.result, change: answer.change } : { ok: false, error: answer.error, code: answer.code };
    },
  };
}

/** What the root gets: the user's stores, their removal, the section names. */
export const recordsProvider: RecordsProvider = {
  create(userId: string, switches: SectionSwitches): Partial<RecordStores> {
    const memory = switches.memory ? memorySlot.get(userId).store : null;
    const sections: Current["sections"] = {};
    for (const id of ["finance", "notes", "calendar"] as const) {
      if (!switches[id]) continue;
      const store = sectionStore(id, userId);
      if (store) sections[id] = store;
    }
    current = { userId, memory, sections };
    return { memory, ...(sections as Partial<RecordStores>) };
  },
  drop(_userId: string, stores: RecordStores) {
    (stores.memory as MemoryStore | null)?.clearLocal?.();
    memorySlot.forget();
    void wipeSection("memory");
    for (const id of ["finance", "notes", "calendar"] as const) void dropSection(id);
    current = null;
  },
  label: (section: SectionId) => sectionLabel(section),
};

/** Tasks get the current user's memory and section stores. */
export function wireRecordInputs(): void {
  setSubmitInputs({
    memory: { store: () => (current?.memory ? forTasks(current.memory) : null) },
    records: {
      sync: () => ({
        financeSync: () => current?.sections.finance ?? null,
        vaultSync: (kind: "notes" | "calendar") => current?.sections[kind] ?? null,
      }),
    },
  });
}

let installed = false;

export function installRecords(): void {
  if (installed) return;
  installed = true;
  registerFinance();
  registerCalendar();
  registerNotes();
  provideRecords(recordsProvider);
  wireRecordInputs();
}
