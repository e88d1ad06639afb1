// The record sections the runner and the main window know: each section
// (finance, notes, calendar) registers how its tools run and what it adds to
// the prompt; the store a user gets wraps the section's engine with that.

import { dictionary } from "../../i18n/language";
import type { VaultSection } from "../vault/sections";
import { makeVault, UserSlot, wipeSection } from "../vault/sections";
import type { VaultChange, VaultRecord } from "../vault/types";
import type { SupersededNotice, VaultSync } from "../vault/VaultSync";

export type SectionId = "finance" | "notes" | "calendar";

export interface ToolAnswer {
  ok: boolean;
  data?: unknown;
  error?: string;
  errorCode?: string;
}

/** What the runner knows when it asks for a section's lines. */
export interface SectionContextOptions {
  /** The section the task's chat belongs to, if any. */
  section?: string | null;
  /** The section skills whose methods the task carries. */
  skills?: readonly string[];
  /** The tool results of the chat's previous turn: the tool's name and its answer text. */
  previousResults?: readonly { name?: string; content?: unknown }[];
  now?: number;
}

/** What a section registers. */
export interface SectionModule {
  id: SectionId;
  /** Runs one of the section's tools against its engine; the context is the runner's. */
  runTool(vault: VaultSync, name: string, args: Record<string, unknown>, context: Record<string, unknown>): Promise<ToolAnswer>;
  /** The section's lines for every model call, or null. */
  contextBlock?(vault: VaultSync, options?: SectionContextOptions): string | null;
  /** Keeps a superseded local version where the section wants one (notes). */
  onSuperseded?(vault: VaultSync, local: VaultChange, remote: VaultRecord): void;
  /** More of the section's own shape on its store (screens read it). */
  extend?(store: SectionStore): Record<string, unknown>;
}

const modules = new Map<SectionId, SectionModule>();
const listeners = new Set<() => void>();

export function registerSection(module: SectionModule): void {
  modules.set(module.id, module);
  for (const l of [...listeners]) l();
}

export function unregisterSection(id: SectionId): void {
  modules.delete(id);
  slots.get(id)?.forget();
  for (const l of [...listeners]) l();
}

/** A user's store of one section, as the screens and the runner use it. */
export class SectionStore {
  readonly [field: string]: unknown;
  constructor(
    readonly id: SectionId,
    readonly vault: VaultSync,
    private readonly module: SectionModule,
  ) {}

  get loaded(): boolean {
    return this.vault.loaded;
  }

  load(): Promise<void> {
    return this.vault.load();
  }

  sync(): Promise<void> {
    return this.vault.sync();
  }

  /** Hears every change of the store (a pull, a write, the superseded notice). */
  subscribe(listener: () => void): () => void {
    return this.vault.subscribe(listener);
  }

  get supersededNotice(): SupersededNotice | null {
    return this.vault.supersededNotice;
  }

  dismissSuperseded(): void {
    this.vault.dismissSuperseded();
  }

  runTool(name: string, args: Record<string, unknown>, context: Record<string, unknown>): Promise<ToolAnswer> {
    return this.module.runTool(this.vault, name, args, context);
  }

  contextBlock(options?: SectionContextOptions): string | null {
    return this.module.contextBlock?.(this.vault, options) ?? null;
  }
}

/** A store for the section over an engine the caller made (the runner's own in-memory copy). */
export function sectionStoreOver(id: SectionId, vault: VaultSync): SectionStore | null {
  const module = modules.get(id);
  if (!module) return null;
  const store = new SectionStore(id, vault, module);
  if (module.onSuperseded) vault.onSuperseded = (local, remote) => module.onSuperseded!(vault, local, remote);
  if (module.extend) Object.assign(store, module.extend(store));
  return store;
}

const slots = new Map<SectionId, UserSlot<SectionStore>>();

/** The user's shared store of a registered section; null when the section is not part of the program. */
export function sectionStore(id: SectionId, userId: string): SectionStore | null {
  if (!modules.has(id)) return null;
  let slot = slots.get(id);
  if (!slot) {
    slot = new UserSlot((uid) => sectionStoreOver(id, makeVault(id as VaultSection, uid))!);
    slots.set(id, slot);
  }
  return slot.get(userId).store;
}

/** Sign-out: the section's stores are forgotten and its page storage wiped. */
export async function dropSection(id: SectionId): Promise<void> {
  slots.get(id)?.forget();
  await wipeSection(id);
}

export function sectionLabel(id: SectionId): string {
  const d = dictionary() as unknown as Record<string, { title?: string } | undefined>;
  return d[id]?.title ?? id;
}
