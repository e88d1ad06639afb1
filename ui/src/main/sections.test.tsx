import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { accountSession } from "../account/session";
import { defaultConfig } from "../config/remoteConfig";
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
  return { enabled: true, sync: { sync: vi.fn(async () => undefined) }, entries: () => entries, put: vi.fn((e: MemoryEntry) => entries.push(e)) };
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
    items[1].run();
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

describe("profile as a memory entry", () => {
  const profile = { about: "бухгалтер", createdAt: "2026-12-16T09:00:00.000Z" };
  it.each<[string, MemoryEntry[], boolean]>([
    ["an empty memory", [], true],
    ["an entry from the profile already", [{ kind: "about", text: "старое", source: { channel: "profile" } }], false],
    ["the same text already", [{ kind: "fact", text: "При знакомстве написал: «бухгалтер»" }], false],
  ])("%s → added: %s", (_, entries, added) => {
    const m = memory([...entries]);
    expect(addProfileToMemory(m, profile)).toBe(added);
    if (added) expect(m.put).toHaveBeenCalledWith({ kind: "about", text: "При знакомстве написал: «бухгалтер»", source: { channel: "profile" } });
  });

  it("no memory store, no profile: nothing", () => {
    expect(addProfileToMemory(null, profile)).toBe(false);
    expect(addProfileToMemory(memory([]), null)).toBe(false);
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
    expect((seen.memory as ReturnType<typeof memory>).put).toHaveBeenCalledTimes(1);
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
