// The records code as the root and task submission get it: stores per user
// and switch, the stores handed to tasks, and sign-out wiping the page copies.

import { afterEach, describe, expect, it } from "vitest";
import { createRecordStores } from "./sections";
import { resetSubmitInputs, submitInputs } from "../submit/inputs";
import { MemoryStore } from "../records/memory/store";
import { recordsProvider, wireRecordInputs } from "./recordsWiring";
import { registerSection, unregisterSection } from "../records/sections";

afterEach(() => {
  unregisterSection("notes");
  resetSubmitInputs();
  localStorage.clear();
});

describe("the records provider", () => {
  it("makes the switched-on stores and hands them to tasks", () => {
    registerSection({ id: "notes", runTool: async () => ({ ok: true }) });
    wireRecordInputs();
    const stores = createRecordStores(recordsProvider, "u1", { memory: true, finance: true, notes: true, calendar: false });
    expect(stores.memory).toBeInstanceOf(MemoryStore);
    expect(stores.notes).not.toBeNull();
    // Finance is switched on but no finance code is part of this program, so it has no store.
    expect(stores.finance).toBeNull();
    expect(stores.calendar).toBeNull();
    expect(submitInputs().memory.store()?.rules).toContain("Память. В конце этого промпта");
    expect(submitInputs().records.sync("notes").vaultSync?.("notes")).toBe(stores.notes);
    expect(recordsProvider.label("notes")).toBe("Заметки");
  });

  it("sign-out forgets the stores and removes the memory's page copies, and only them", async () => {
    wireRecordInputs();
    const stores = createRecordStores(recordsProvider, "u1", { memory: true, finance: false, notes: false, calendar: false });
    const memory = stores.memory as MemoryStore;
    await memory.load();
    await memory.put({ kind: "device", text: "Диск D" });
    await memory.put({ kind: "about", text: "Бухгалтер" });
    localStorage.setItem("velora-theme", "dark");
    expect(localStorage.getItem("velora-memory-v1")).not.toBeNull();
    recordsProvider.drop("u1", stores);
    expect(localStorage.getItem("velora-memory-v1")).toBeNull();
    expect(localStorage.getItem("velora-memory-device-v1")).toBeNull();
    expect(localStorage.getItem("velora-theme")).toBe("dark");
    expect(submitInputs().memory.store()).toBeNull();
    const again = createRecordStores(recordsProvider, "u1", { memory: true, finance: false, notes: false, calendar: false });
    expect(again.memory).not.toBe(memory);
  });
});
