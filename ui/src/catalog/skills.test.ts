// @vitest-environment node
import { cpSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { compileSkillPack } from "../../skills/plugin";
import { toolDefinition } from "./catalog";
import { GROUP_IDS, buildGroupTable } from "./groupTable";
import { sectionCard, skillOf, skillPack, type SkillPack } from "./skills";

const SKILLS = resolve(__dirname, "../../skills");
let scratch: string | null = null;
afterEach(() => {
  if (scratch) rmSync(scratch, { recursive: true, force: true });
  scratch = null;
});

describe("skill pack", () => {
  it("is the compiled source folder, with a skill for every group", () => {
    expect(skillPack).toEqual(JSON.parse(JSON.stringify(compileSkillPack(SKILLS))));
    expect(skillPack.schema).toBe(1);
    expect(skillPack.serial).toBe(1);
    expect(Object.keys(skillPack.skills).sort()).toEqual([...GROUP_IDS].sort());
    for (const id of GROUP_IDS) {
      const skill = skillOf(id);
      expect(skill.summary).not.toContain("\n");
      expect(skill.method === undefined).toBe(id === "shell");
      for (const line of skill.method?.split("\n") ?? []) expect(line.startsWith("- "), `${id}: ${line}`).toBe(true);
      expect(skill.section_note !== undefined).toBe(["finance", "notes", "calendar"].includes(id));
      for (const name of skill.needs_tools) expect(toolDefinition(name), `${id} needs ${name}`).toBeDefined();
    }
  });

  it("a pack missing a group's skill stops the group table with the pack's error", () => {
    scratch = mkdtempSync(join(tmpdir(), "skills-"));
    cpSync(SKILLS, scratch, { recursive: true });
    rmSync(join(scratch, "video"), { recursive: true });
    const pack = compileSkillPack(scratch) as SkillPack;
    expect(() => buildGroupTable(pack)).toThrow(/^В пакете навыков нет навыка «video»: .*skills\/video\//);
    expect(() => skillOf("nope")).toThrow("В пакете навыков нет навыка «nope»");
    expect(() => skillOf("toString")).toThrow("нет навыка «toString»");
  });

  it("refuses a method line that is not a rule and a summary over several lines", () => {
    scratch = mkdtempSync(join(tmpdir(), "skills-"));
    cpSync(SKILLS, scratch, { recursive: true });
    writeFileSync(join(scratch, "pdf", "method.md"), "- one\nтекст без дефиса\n");
    expect(() => compileSkillPack(scratch!)).toThrow(/method\.md: every rule starts with "- "/);
    writeFileSync(join(scratch, "pdf", "method.md"), "- one\n");
    writeFileSync(join(scratch, "pdf", "skill.json"), JSON.stringify({ summary: "a\nb" }));
    expect(() => compileSkillPack(scratch!)).toThrow(/one-line "summary"/);
  });
});

describe("routing card", () => {
  const card = (...names: string[]) => sectionCard(names)?.split("\n") ?? null;
  const HEAD = ["Куда записать то, что человек сказал о своих делах:", "| Фраза | Куда |", "| --- | --- |"];
  const TAIL = "Непонятно, куда, — один короткий вопрос, а не запись наугад.";

  it("holds the head, the rows of the active tools and the tail", () => {
    expect(card("notes_query")).toEqual([...HEAD, "| «допиши в мой рецепт…», «что я писал про…» | сначала notes_query, файлы — потом |", TAIL]);
    const finance = card("finance_add")!;
    expect(finance).toHaveLength(HEAD.length + 3 + 1);
    expect(finance.slice(3, 6).every((row) => row.includes("finance_add"))).toBe(true);
    expect(card("memory")).toEqual([...HEAD, "| «запомни, что я не ем мясо» | memory |", TAIL]);
    expect(card("calendar_query")).toBeNull();
    expect(card("calendar_query", "calendar_edit")![3]).toContain("calendar_query; calendar_edit");
    expect(card()).toBeNull();
  });

  it("is absent from a pack without a card", () => {
    expect(sectionCard(["memory"], { ...skillPack, section_card: undefined })).toBeNull();
  });
});
