// The record sections (finance, notes, calendar) and the memory store as the
// root sees them: which exist for the signed-in user, where an active route
// falls back to, the section menu items, the superseded notice and the
// profile's one memory entry. The records code registers the stores once it
// is part of the program; until then no section exists and the route stays
// on the chat.

import { useCallback, useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { accountSession } from "../account/session";
import type { SectionId } from "../chats/types";
import type { Banner } from "../config/banners";
import { feature, type RemoteConfig } from "../config/remoteConfig";
import { dictionary } from "../i18n/language";
import { profileMemoryNote, type Profile } from "../onboarding/store";
import type { MemoryStore } from "../records/memory/store";
import type { SectionStore } from "../records/sections";
import {
  currentProvider,
  subscribeProvider,
  type MemoryStoreRecord,
  type RecordStore,
  type RecordStores,
  type RecordsProvider,
  type SectionSwitches,
  type SupersededNotice,
} from "../records/stores";

export {
  provideRecords,
  type MemoryEntry,
  type MemoryStoreRecord,
  type RecordStore,
  type RecordStores,
  type RecordsProvider,
  type SectionSwitches,
  type SupersededNotice,
} from "../records/stores";

export type Route = "chat" | SectionId;
export const SECTION_ORDER: readonly SectionId[] = ["finance", "notes", "calendar"];

/**
 * Whether a store is a section store the records code made, which is what a
 * section screen works on; a stand-in with only the root's fields is not.
 */
export function isSectionStore(store: RecordStore | null): store is SectionStore {
  return store !== null && typeof store.runTool === "function" && typeof store.vault === "object" && store.vault !== null;
}

/** Whether the memory store is the records code's own, which the memory screen works on. */
export function isMemoryStore(store: MemoryStoreRecord | null): store is MemoryStore {
  return store !== null && "runCommand" in store && typeof store.runCommand === "function";
}

export const NO_STORES: RecordStores = Object.freeze({ memory: null, finance: null, notes: null, calendar: null });


export function sectionSwitches(config: RemoteConfig): SectionSwitches {
  return {
    memory: feature(config, "memory") === true,
    finance: feature(config, "finance") === true,
    notes: feature(config, "sections.notes") === true,
    calendar: feature(config, "sections.calendar") === true,
  };
}

/** The stores of a signed-in user with an id; a switched-off section has none even if the provider made one. */
export function createRecordStores(p: RecordsProvider | null, userId: string | null, switches: SectionSwitches): RecordStores {
  if (!p || !userId) return NO_STORES;
  if (!switches.memory && !switches.finance && !switches.notes && !switches.calendar) return NO_STORES;
  const made = p.create(userId, switches);
  return {
    memory: switches.memory ? made.memory ?? null : null,
    finance: switches.finance ? made.finance ?? null : null,
    notes: switches.notes ? made.notes ?? null : null,
    calendar: switches.calendar ? made.calendar ?? null : null,
  };
}

export function availableSections(stores: RecordStores): SectionId[] {
  return SECTION_ORDER.filter((id) => stores[id] !== null);
}

/** A route naming a section that does not exist (any more) is the chat. */
export function routeOrChat(route: Route, stores: RecordStores): Route {
  return route !== "chat" && stores[route] !== null ? route : "chat";
}

/** One menu item per available section, in section order. */
const TILE_ICONS: Record<SectionId, "wallet" | "note" | "calendar"> = { finance: "wallet", notes: "note", calendar: "calendar" };

export function sectionMenuItems(
  stores: RecordStores,
  open: (section: SectionId) => void,
): { id: string; icon: "wallet" | "note" | "calendar"; label: string; onSelect(): void }[] {
  const p = currentProvider();
  if (!p) return [];
  return availableSections(stores).map((id) => ({ id: `section-${id}`, icon: TILE_ICONS[id], label: p.label(id), onSelect: () => open(id) }));
}

/** The sidebar's tile of every available section, in section order; the open one is current. */
export function sectionTiles(
  stores: RecordStores,
  route: Route,
  open: (section: SectionId) => void,
): { id: SectionId; label: string; icon: "wallet" | "note" | "calendar"; active: boolean; onOpen(): void }[] {
  const p = currentProvider();
  if (!p) return [];
  return availableSections(stores).map((id) => ({ id, label: p.label(id), icon: TILE_ICONS[id], active: route === id, onOpen: () => open(id) }));
}

/** The superseded notice over an active finance or calendar section, as a banner. */
export function supersededBanner(route: Route, stores: RecordStores): Banner | null {
  if (route === "chat" || route === "notes") return null;
  const notice = stores[route]?.supersededNotice;
  if (!notice) return null;
  const b = dictionary().chat.banner;
  return { kind: "superseded", message: notice.deleted ? b.supersededDeleted : b.superseded, dismissible: true, alert: false };
}

/** How long the "changed on another device" banner stays over a section. */
export const NOTICE_SHOWN_MS = 10_000;

/**
 * The active section's superseded notice as React state: the root draws its
 * banner again when a synchronisation sets or clears it.
 */
export function useSupersededNotice(route: Route, stores: RecordStores): SupersededNotice | null {
  const store = route === "chat" ? null : stores[route];
  const subscribe = useCallback(
    (listener: () => void) => {
      const s = store as { subscribe?: (l: () => void) => () => void } | null;
      return typeof s?.subscribe === "function" ? s.subscribe(listener) : () => undefined;
    },
    [store],
  );
  const notice = useSyncExternalStore(subscribe, () => store?.supersededNotice ?? null);
  // The banner says its piece and goes: 10 seconds after the notice, unless dismissed earlier.
  useEffect(() => {
    if (!notice || !store) return;
    const left = Math.min(NOTICE_SHOWN_MS, Math.max(0, notice.at + NOTICE_SHOWN_MS - Date.now()));
    const timer = setTimeout(() => {
      if (store.supersededNotice === notice) store.dismissSuperseded();
    }, left);
    return () => clearTimeout(timer);
  }, [notice, store]);
  return notice;
}

export function dismissSuperseded(route: Route, stores: RecordStores): void {
  if (route !== "chat") stores[route]?.dismissSuperseded();
}

/** Adds the first-run profile to a synced memory store once; true when it was added. */
export async function addProfileToMemory(memory: MemoryStoreRecord | null, profile: Profile | null): Promise<boolean> {
  if (!memory || !profile || !profile.about) return false;
  return memory.addProfileFact(profileMemoryNote(profile), profile.createdAt);
}

/**
 * The root's stores: made for the signed-in user, rebuilt for another user or
 * other switches; sign-out drops them with their page copies.
 */
export function useRecordStores(userId: string | null, config: RemoteConfig, profile: Profile | null): RecordStores {
  const p = useSyncExternalStore(subscribeProvider, currentProvider);
  const switches = sectionSwitches(config);
  const key = `${switches.memory}${switches.finance}${switches.notes}${switches.calendar}`;
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const stores = useMemo(() => createRecordStores(p, userId, switches), [p, userId, key]);
  const held = useRef({ userId, stores });
  held.current = { userId, stores };
  useEffect(
    () =>
      accountSession().onSignOut(() => {
        const { userId: id, stores: s } = held.current;
        if (p && id && s !== NO_STORES) p.drop(id, s);
      }),
    [p],
  );
  useEffect(() => {
    const memory = stores.memory;
    if (!memory) return;
    let live = true;
    memory.sync
      .sync()
      .then(() => (live ? addProfileToMemory(memory, profile) : false))
      .catch(() => undefined);
    return () => void (live = false);
  }, [stores.memory, profile]);
  return stores;
}
