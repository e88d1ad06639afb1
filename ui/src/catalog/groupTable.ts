// The tool groups: the declared rows joined with the tools whose definitions
// name each group, the patterns that select it, and its skill.

import { toolCatalog } from "./catalog";
import { GROUP_IDS, GROUP_ROWS, listingLine, type GroupId, type GroupRow, type InstalledAppFlag } from "./groupRows";
import { FOREGROUND_PATTERNS, REQUEST_PATTERNS } from "./patterns";
import { skillOf, skillPack, type SkillPack } from "./skills";

export { GROUP_IDS, listingLine, type GroupId, type InstalledAppFlag };

export interface ToolGroup extends GroupRow {
  /** The tools whose definitions name this group, in catalog order. */
  tools: readonly string[];
  requestHint: RegExp;
  contextHint: RegExp | null;
  summary: string;
  method?: string;
  sectionNote?: string;
}

/** The group table with the skills merged in; fails when the pack lacks a group's skill. */
export function buildGroupTable(pack: SkillPack = skillPack): ToolGroup[] {
  return GROUP_ROWS.map((r) => {
    const skill = skillOf(r.id, pack);
    const group: ToolGroup = {
      ...r,
      tools: toolCatalog.filter((d) => d.group === r.id).map((d) => d.name),
      requestHint: REQUEST_PATTERNS[r.id],
      contextHint: FOREGROUND_PATTERNS[r.id] ?? null,
      summary: skill.summary,
    };
    if (skill.method) group.method = skill.method;
    if (skill.section_note) group.sectionNote = skill.section_note;
    return group;
  });
}

export const toolGroups: readonly ToolGroup[] = buildGroupTable();

const groupById = new Map<string, ToolGroup>(toolGroups.map((g) => [g.id, g]));
const groupOfTool = new Map<string, GroupId>();
for (const g of toolGroups) for (const name of g.tools) groupOfTool.set(name, g.id);

export function toolGroup(id: string): ToolGroup | undefined {
  return groupById.get(id);
}

export function isGroupId(id: unknown): id is GroupId {
  return typeof id === "string" && groupById.has(id);
}

/** The group that lists the tool, or "core". */
export function toolGroupOf(name: string): GroupId | "core" {
  return groupOfTool.get(name) ?? "core";
}
