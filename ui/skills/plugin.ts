// Compiles the skill folders (skills/<id>/) into the one skill pack the front
// end imports as "virtual:skill-pack". The build and the test runner both load
// it through this plugin, so they always see the same pack.
//
// A folder holds skill.json {summary, needs_tools}, method.md (optional) and
// section_note.md (optional); pack.json holds the format and content versions
// and section_card.json the routing card.

import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Plugin } from "vite";

export const SKILL_PACK_MODULE = "virtual:skill-pack";
const RESOLVED = `\0${SKILL_PACK_MODULE}`;

export interface CompiledSkill {
  summary: string;
  method?: string;
  section_note?: string;
  needs_tools: string[];
}

export interface CompiledPack {
  schema: number;
  serial: number;
  skills: Record<string, CompiledSkill>;
  section_card?: unknown;
}

function readJson(path: string): unknown {
  try {
    return JSON.parse(readFileSync(path, "utf8"));
  } catch (err) {
    throw new Error(`skill pack: ${path} is not valid JSON (${(err as Error).message})`);
  }
}

function readText(path: string): string | undefined {
  if (!existsSync(path)) return undefined;
  const text = readFileSync(path, "utf8").replace(/\r\n/g, "\n").trim();
  return text === "" ? undefined : text;
}

/** Every file the pack is made of, so a change to one rebuilds it. */
export function skillPackFiles(dir: string): string[] {
  const files = [join(dir, "pack.json"), join(dir, "section_card.json")];
  for (const id of skillIds(dir)) {
    for (const name of ["skill.json", "method.md", "section_note.md"]) files.push(join(dir, id, name));
  }
  return files;
}

function skillIds(dir: string): string[] {
  return readdirSync(dir)
    .filter((name) => /^[a-z][a-z0-9_]*$/.test(name) && statSync(join(dir, name)).isDirectory())
    .sort();
}

export function compileSkillPack(dir: string): CompiledPack {
  const head = readJson(join(dir, "pack.json")) as { schema?: unknown; serial?: unknown };
  if (!Number.isInteger(head.schema) || !Number.isInteger(head.serial)) {
    throw new Error(`skill pack: ${join(dir, "pack.json")} needs integer "schema" and "serial"`);
  }
  const skills: Record<string, CompiledSkill> = {};
  for (const id of skillIds(dir)) {
    const folder = join(dir, id);
    const meta = readJson(join(folder, "skill.json")) as { summary?: unknown; needs_tools?: unknown };
    if (typeof meta.summary !== "string" || meta.summary.trim() === "" || meta.summary.includes("\n")) {
      throw new Error(`skill pack: ${folder}/skill.json needs a one-line "summary"`);
    }
    const needs = meta.needs_tools ?? [];
    if (!Array.isArray(needs) || !needs.every((name) => typeof name === "string")) {
      throw new Error(`skill pack: ${folder}/skill.json "needs_tools" must be a list of tool names`);
    }
    const skill: CompiledSkill = { summary: meta.summary, needs_tools: needs as string[] };
    const method = readText(join(folder, "method.md"));
    if (method !== undefined) {
      const stray = method.split("\n").find((line) => !line.startsWith("- "));
      if (stray !== undefined) throw new Error(`skill pack: ${folder}/method.md: every rule starts with "- ": ${stray}`);
      skill.method = method;
    }
    const note = readText(join(folder, "section_note.md"));
    if (note !== undefined) skill.section_note = note;
    skills[id] = skill;
  }
  const pack: CompiledPack = { schema: head.schema as number, serial: head.serial as number, skills };
  const cardPath = join(dir, "section_card.json");
  if (existsSync(cardPath)) pack.section_card = readJson(cardPath);
  return pack;
}

export function skillPackPlugin(dir: string = resolve(__dirname)): Plugin {
  return {
    name: "velora-skill-pack",
    resolveId(id) {
      return id === SKILL_PACK_MODULE ? RESOLVED : null;
    },
    load(id) {
      if (id !== RESOLVED) return null;
      for (const file of skillPackFiles(dir)) if (existsSync(file)) this.addWatchFile(file);
      return `export default ${JSON.stringify(compileSkillPack(dir))};`;
    },
  };
}
