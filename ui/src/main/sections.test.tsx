import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { accountSession } from "../account/session";
import { defaultConfig } from "../config/remoteConfig";
import { MemoryStore } from "../records/memory/store";
import { InPageRecordsBackend } from "../records/testing/inPageBackend";
import { inMemoryStorage } from "../records/vault/memoryStorage";
import { VaultSync } from "../records/vault/VaultSync";
import { backendTransport } from "../records/finance/testing";
import {
  addProfileToMemory,
  availableSections,
  createRecordStores,
  NO_STORES,
  provideRecords,
  routeOrChat,
  sectionMenuItems,
  sectionSwitches,
  supersededBanner,
  useRecordStores,
  useSupersededNotice,
  type MemoryEntry,
  type RecordStore,
  type RecordStores,
  type RecordsProvider,
} from "./sections";

const store = (notice: RecordStore["supersededNotice"] = null): RecordStore => ({
  loaded: true,
  load: async () => undefined,
  sync: async () => undefined,
  supersededNotice: notice,
  dismissSuperseded: () => undefined,
});

function provider(): RecordsProvider & { create: ReturnType<typeof vi.fn>; drop: ReturnType<typeof vi.fn> } {
  return {
    create: vi.fn(() => ({ finance: store(), notes: store(), calendar: store(), memory: memory([]) })),
    drop: vi.fn(),
    label: (id) => ({ finance: "Деньги", notes: "Заметки", calendar: "Календарь" })[id],
  };
}

function memory(entries: MemoryEntry[]) {
  return { enabled: true, sync: { sync: vi.fn(async () => undefined) }, entries: () => entries, addProfileFact: vi.fn(async () => true) };
}

const config = (features: Record<string, unknown>) => ({ ...defaultConfig(), features });
const allOn = sectionSwitches(config({ memory: true, finance: true, sections: { notes: true, calendar: true } }));

afterEach(() => {
  cleanup();
  provideRecords(null);
});

describe("record sections", () => {
  it("exist only with the records code, a user id and the configuration's switch", () => {
    const p = provider();
    expect(createRecordStores(null, "u1", allOn)).toBe(NO_STORES);
    expect(createRecordStores(p, null, allOn)).toBe(NO_STORES);
    const some = createRecordStores(p, "u1", sectionSwitches(config({ finance: true, sections: { calendar: true, notes: "yes" } })));
    expect(availableSections(some)).toEqual(["finance", "calendar"]);
    expect(some.memory).toBeNull();
    expect(availableSections(createRecordStores(p, "u1", allOn))).toEqual(["finance", "notes", "calendar"]);
  });

  it.each<[string, RecordStores, "chat" | "finance" | "notes" | "calendar"]>([
    ["no records code in this build", NO_STORES, "chat"],
    ["the section switched off", { ...NO_STORES, finance: store() }, "chat"],
    ["the section present", { ...NO_STORES, calendar: store() }, "calendar"],
  ])("a route to the calendar with %s → %s", (_, stores, expected) => {
    expect(routeOrChat("calendar", stores)).toBe(expected);
    expect(routeOrChat("chat", stores)).toBe("chat");
  });

  it("menu items only for the sections that exist, in section order", () => {
    const open = vi.fn();
    expect(sectionMenuItems({ ...NO_STORES, calendar: store() }, open)).toEqual([]);
    provideRecords(provider());
    const items = sectionMenuItems({ ...NO_STORES, calendar: store(), finance: store() }, open);
    expect(items.map((i) => i.label)).toEqual(["Деньги", "Календарь"]);
    items[1].onSelect();
    expect(open).toHaveBeenCalledWith("calendar");
  });

  it("the superseded notice shows over finance and calendar, never over notes or a missing store", () => {
    const notice = { at: 1, deleted: true, ids: ["r1"] };
    const stores = { ...NO_STORES, finance: store(notice), notes: store(notice) };
    expect(supersededBanner("finance", stores)).toMatchObject({ kind: "superseded", message: "Запись удалили на другом устройстве — ваша правка не сохранилась" });
    expect(supersededBanner("notes", stores)).toBeNull();
    expect(supersededBanner("calendar", stores)).toBeNull();
    expect(supersededBanner("chat", stores)).toBeNull();
  });
});

describe("the superseded banner", () => {
  afterEach(() => vi.useRealTimers());

  it("hides by itself 10 seconds after another device's change replaced the local one", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    vi.setSystemTime(Date.parse("2026-12-17T10:00:00Z"));
    const backend = new InPageRecordsBackend();
    backend.put("/finance/v1", { id: "r1", kind: "operation", updatedAt: 1000, data: { amount: 100 } });
    const vault = new VaultSync({ userId: "u1", transport: backendTransport(backend), storage: inMemoryStorage() });
    await vault.load();
    await vault.sync();
    const stores = { ...NO_STORES, finance: vault as unknown as RecordStore };
    function Host() {
      useSupersededNotice("finance", stores);
      return <p>{supersededBanner("finance", stores)?.message ?? "нет"}</p>;
    }
    const view = render(<Host />);
    // Another device deletes the record while this one edits it.
    backend.put("/finance/v1", { id: "r1", kind: "operation", updatedAt: Date.now() + 60_000, deleted: true });
    await act(async () => {
      await vault.putData("r1", "operation", { amount: 200 });
      await vault.sync();
    });
    expect(view.container.textContent).toBe("Запись удалили на другом устройстве — ваша правка не сохранилась");
    act(() => void vi.advanceTimersByTime(9_900));
    expect(view.container.textContent).not.toBe("нет");
    act(() => void vi.advanceTimersByTime(200));
    expect([view.container.textContent, vault.supersededNotice]).toEqual(["нет", null]);
  });
});

describe("profile as a memory entry", () => {
  const profile = { about: "бухгалтер, веду три ИП", createdAt: "2026-11-02T08:00:00.000Z" };
  const note = "О себе при знакомстве: «бухгалтер, веду три ИП»";

  /** A sign-in on this computer: a fresh local copy of the memory over the same backend. */
  async function signIn(backend: InPageRecordsBackend) {
    const call = async (method: string, path: string, body?: unknown) => backend.handle(method, path, body ?? null).body;
    const vault = new VaultSync({
      userId: "u1",
      transport: { changes: (since, limit) => call("GET", `/memory/v1/changes?since=${since}&limit=${limit}`) as never, batch: (changes, extra) => call("POST", "/memory/v1/batch", { changes, ...extra }) as never },
      storage: inMemoryStorage(),
    });
    const store = new MemoryStore({ userId: "u1", vault, transport: { erase: () => call("POST", "/memory/v1/erase", { confirm: "erase" }) } });
    await store.load();
    await store.syncNow();
    return store;
  }
  const onBackend = (backend: InPageRecordsBackend) => backend.dump("/memory/v1").records.filter((r) => !r.deleted && r.kind === "entry").map((r) => r.data);

  beforeEach(() => localStorage.clear());

  it.each<[string, (m: MemoryStore) => Promise<unknown>, string[]]>([
    ["left as it is", async () => undefined, [note]],
    ["forgotten", (m) => m.removeEntry(m.entries()[0]), []],
    ["edited", (m) => m.put({ ...m.entries()[0], text: "бухгалтер", source: { channel: "manual" } }), ["бухгалтер"]],
    ["cleared with the whole memory", (m) => m.erase(), []],
  ])("is added once, dated and sent; %s, it stays so at the next sign-in", async (_, act, after) => {
    const backend = new InPageRecordsBackend();
    const first = await signIn(backend);
    expect(await addProfileToMemory(first, profile)).toBe(true);
    expect(onBackend(backend)).toEqual([{ kind: "about", text: note, source: { channel: "profile" }, createdAt: profile.createdAt }]);
    await act(first);
    await first.syncNow();
    first.clearLocal();
    const second = await signIn(backend);
    expect(await addProfileToMemory(second, profile)).toBe(false);
    expect(second.entries().map((e) => e.text)).toEqual(after);
    expect(onBackend(backend).map((d) => (d as { text: string }).text)).toEqual(after);
  });

  it.each<[string, string, boolean, string[]]>([
    ["a phone number", "менеджер, мой номер 8 (999) 123-45-67", true, []],
    ["a health detail", "бухгалтер, болею диабетом", true, []],
    ["memory switched off", "бухгалтер", false, []],
    ["words past 300 characters", "я ".repeat(300).trim(), true, [`О себе при знакомстве: «${"я ".repeat(137)}…»`]],
  ])("with %s", async (_, about, enabled, expected) => {
    const backend = new InPageRecordsBackend();
    const m = await signIn(backend);
    if (!enabled) await m.setEnabled(false);
    await addProfileToMemory(m, { about, createdAt: profile.createdAt });
    expect(m.entries().map((e) => e.text)).toEqual(expected);
    expect(expected.every((t) => t.length === 300)).toBe(true);
  });

  it("no memory store, no profile: nothing", async () => {
    expect(await addProfileToMemory(null, profile)).toBe(false);
    expect(await addProfileToMemory(memory([]), null)).toBe(false);
  });
});

describe("useRecordStores", () => {
  function Host(props: { userId: string | null; features: Record<string, unknown>; onStores(s: RecordStores): void }) {
    props.onStores(useRecordStores(props.userId, config(props.features), { about: "бухгалтер", createdAt: "x" }));
    return null;
  }

  it("without the records code the root has no stores; with it, stores per user and the profile added after the memory sync", async () => {
    let seen: RecordStores = NO_STORES;
    const features = { memory: true, sections: { calendar: true } };
    const view = render(<Host userId="u1" features={features} onStores={(s) => (seen = s)} />);
    expect(seen).toBe(NO_STORES);
    const p = provider();
    act(() => provideRecords(p));
    expect(p.create).toHaveBeenCalledWith("u1", expect.objectContaining({ memory: true, calendar: true, finance: false }));
    expect(availableSections(seen)).toEqual(["calendar"]);
    await act(async () => undefined);
    expect((seen.memory as ReturnType<typeof memory>).addProfileFact.mock.calls).toEqual([["О себе при знакомстве: «бухгалтер»", "x"]]);
    view.rerender(<Host userId="u2" features={features} onStores={(s) => (seen = s)} />);
    expect(p.create).toHaveBeenLastCalledWith("u2", expect.anything());
    expect(p.drop).not.toHaveBeenCalled();
    const u2 = seen;
    await act(() => accountSession().signOut());
    expect(p.drop).toHaveBeenCalledWith("u2", u2);
    view.rerender(<Host userId={null} features={features} onStores={(s) => (seen = s)} />);
    expect(seen).toBe(NO_STORES);
  });
});
