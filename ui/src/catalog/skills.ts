// The skill pack: one skill per tool group (summary, method, section note) and
// the routing card for remarks about the person's own affairs. The pack is
// compiled from ui/skills/ at build time (skills/plugin.ts).

import compiledPack from "virtual:skill-pack";

export interface Skill {
  summary: string;
  method?: string;
  section_note?: string;
  needs_tools: string[];
}

export interface SectionCardRow {
  text: string;
  needs_tools: string[];
}

export interface SectionCard {
  head: string[];
  rows: SectionCardRow[];
  tail: string;
}

export interface SkillPack {
  schema: number;
  serial: number;
  skills: Record<string, Skill>;
  section_card?: SectionCard;
}

export const skillPack: SkillPack = compiledPack;

/** The skill of a group; a pack without it cannot carry the catalog. */
export function skillOf(id: string, pack: SkillPack = skillPack): Skill {
  const skill = Object.prototype.hasOwnProperty.call(pack.skills, id) ? pack.skills[id] : undefined;
  if (!skill) {
    throw new Error(
      `В пакете навыков нет навыка «${id}»: добавьте папку skills/${id}/ (skill.json с summary) и пересоберите пакет сборкой интерфейса (npm run build).`,
    );
  }
  return skill;
}

/** The routing card for the active tools, or null when no row qualifies. */
export function sectionCard(activeToolNames: Iterable<string>, pack: SkillPack = skillPack): string | null {
  const card = pack.section_card;
  if (!card) return null;
  const active = new Set(activeToolNames);
  const rows = card.rows.filter((row) => row.needs_tools.every((name) => active.has(name)));
  if (rows.length === 0) return null;
  return [...card.head, ...rows.map((row) => row.text), card.tail].join("\n");
}
