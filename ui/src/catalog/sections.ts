// The record sections the runner knows: which tools belong to each and which
// switch of the configuration makes it available to an account.

export type SectionId = "finance" | "notes" | "calendar";

export interface SectionDef {
  id: SectionId;
  /** The operation scope of the section's records. */
  scope: SectionId;
  /** The tool group that carries the section's tools and method. */
  skill: SectionId;
  toolPrefix: string;
  /** The feature that switches the section; null: the section's own switch under `sections`. */
  feature: string | null;
}

export const SECTIONS: readonly SectionDef[] = [
  { id: "finance", scope: "finance", skill: "finance", toolPrefix: "finance_", feature: "finance" },
  { id: "notes", scope: "notes", skill: "notes", toolPrefix: "notes_", feature: null },
  { id: "calendar", scope: "calendar", skill: "calendar", toolPrefix: "calendar_", feature: null },
];

/** The section of an id; any other id is a programming fault worth a plain message. */
export function sectionDef(id: string): SectionDef {
  const def = SECTIONS.find((s) => s.id === id);
  if (!def) throw new Error(`Неизвестный раздел: ${id}`);
  return def;
}

/** The first section whose prefix the tool's name starts with, or null. */
export function sectionOfTool(name: string): SectionDef | null {
  return SECTIONS.find((s) => name.startsWith(s.toolPrefix)) ?? null;
}

/** Whether the account's configuration makes the section available. */
export function sectionAvailable(def: SectionDef, features: { readonly [key: string]: unknown } | null | undefined): boolean {
  if (def.feature !== null) return features?.[def.feature] === true;
  const sections = features?.sections;
  return !!sections && typeof sections === "object" && (sections as Record<string, unknown>)[def.id] === true;
}
