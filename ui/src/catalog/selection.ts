// Which tool groups a task starts with and which it adds later: from the
// request's words and file extensions, the window in the foreground, the
// features and the chat's remembered groups.

import { toolCatalog, SECTION_GROUP_IDS, type ToolDefinition } from "./catalog";
import type { FeatureSet } from "./features";
import { listingLine, toolGroup, toolGroupOf, toolGroups, type GroupId, type ToolGroup } from "./groupTable";
import { cachedInstalledApps } from "./installedApps";
import { SECTIONS, sectionAvailable } from "./sections";
import { DEICTIC_PATTERN, EXPLICIT_REFERENCE_PATTERN, SENT_CONTENT_PATTERN } from "./patterns";

/** True unless the group needs an application that the cached probe says is missing. */
export function groupAvailable(group: ToolGroup): boolean {
  if (!group.requires) return true;
  const apps = cachedInstalledApps();
  return apps === null || apps[group.requires] === true;
}

// One pass over the text finds every extension any group names.
const EXTENSION_GROUPS = new Map<string, GroupId[]>();
for (const g of toolGroups) {
  for (const ext of g.extensions) EXTENSION_GROUPS.set(ext, [...(EXTENSION_GROUPS.get(ext) ?? []), g.id]);
}
const EXTENSION_SCAN = new RegExp(
  String.raw`(?:\.|\b)(` +
    [...EXTENSION_GROUPS.keys()].sort((a, b) => b.length - a.length).join("|") +
    String.raw`)\b`,
  "gi",
);

function extensionGroups(text: string): Set<GroupId> {
  const found = new Set<GroupId>();
  EXTENSION_SCAN.lastIndex = 0;
  for (let m = EXTENSION_SCAN.exec(text); m !== null; m = EXTENSION_SCAN.exec(text)) {
    for (const id of EXTENSION_GROUPS.get(m[1].toLowerCase()) ?? []) found.add(id);
    if (found.size === EXTENSION_GROUPS.size) break;
  }
  EXTENSION_SCAN.lastIndex = 0;
  return found;
}

const asText = (text: unknown): string => (typeof text === "string" ? text : "");

/** A request, or the texts of a conversation in order, read as one text with each on its own line. */
export type RoutingText = string | readonly string[];

/** The texts of a routing text, empty ones left out. */
export const routingParts = (text: RoutingText | unknown): readonly string[] =>
  Array.isArray(text) ? text.filter((part): part is string => typeof part === "string" && part !== "") : asText(text) ? [asText(text)] : [];

/**
 * What a rule finds in a text, kept for the texts seen lately. A chat's earlier messages come back
 * in every later task's conversation, and the patterns cost per character: without this a task in a
 * chat of hundreds of messages spent tens of milliseconds matching texts it had matched before.
 */
export function memoByText<T>(read: (text: string) => T, limit = 2_000): (text: string) => T {
  const kept = new Map<string, T>();
  return (text) => {
    if (kept.has(text)) {
      const value = kept.get(text) as T;
      kept.delete(text);
      kept.set(text, value);
      return value;
    }
    const value = read(text);
    kept.set(text, value);
    if (kept.size > limit) kept.delete(kept.keys().next().value as string);
    return value;
  };
}

// Every group a text's words or extensions point to, whatever is installed: the probe of installed
// programs may change between tasks, so availability is applied after.
const groupsIn = memoByText((text: string): ReadonlySet<GroupId> => {
  const byExtension = extensionGroups(text);
  return new Set(toolGroups.filter((g) => byExtension.has(g.id) || g.requestHint.test(text)).map((g) => g.id));
});
const deicticIn = memoByText((text: string) => DEICTIC_PATTERN.test(text));
const explicitIn = memoByText((text: string) => EXPLICIT_REFERENCE_PATTERN.test(text));

/** The available groups, in table order, that the request's words or extensions point to. */
export function groupsForRequest(text: RoutingText): GroupId[] {
  const found = new Set<GroupId>();
  for (const part of routingParts(text)) for (const id of groupsIn(part)) found.add(id);
  if (found.size === 0) return [];
  return toolGroups.filter((g) => found.has(g.id) && groupAvailable(g)).map((g) => g.id);
}

/** The text points at something on the screen without naming a URL, path or file. */
export function pointsAtScreen(text: RoutingText): boolean {
  const parts = routingParts(text);
  return parts.some(deicticIn) && !parts.some(explicitIn);
}

export function firstTurnGroups(text: RoutingText): GroupId[] {
  const groups = groupsForRequest(text);
  if (pointsAtScreen(text) && !groups.includes("computer")) groups.push("computer");
  return groups;
}

export function selectFirstTurnTools(text: string): ToolDefinition[] {
  return toolsForGroups(firstTurnGroups(text));
}

/** The request speaks of something sent or shown, not of a named file or address. */
export function refersToShownContent(text: string): boolean {
  const t = asText(text);
  return (SENT_CONTENT_PATTERN.test(t) || DEICTIC_PATTERN.test(t)) && !EXPLICIT_REFERENCE_PATTERN.test(t);
}

const REQUEST_ONLY: readonly GroupId[] = ["ru_office", "convert"];

export function requestOnlyGroups(text: RoutingText): GroupId[] {
  const groups = groupsForRequest(text);
  return REQUEST_ONLY.filter((id) => groups.includes(id));
}

/** The desktop context captured when the task was given. */
export interface DesktopContext {
  foreground?: { appName?: string | null; windowTitle?: string | null; windowId?: unknown; stillOpen?: boolean } | null;
  omittedByUser?: boolean;
}

export function groupsForForeground(context: DesktopContext | null | undefined): GroupId[] {
  if (!context || context.omittedByUser || !context.foreground || context.foreground.stillOpen === false) return [];
  const fg = context.foreground;
  const line = `${asText(fg.appName)} ${asText(fg.windowTitle)}`;
  return toolGroups.filter((g) => g.contextHint !== null && groupAvailable(g) && g.contextHint.test(line)).map((g) => g.id);
}

/** The groups plus, for each, its companions one level deep. */
export function expandWithCompanions(ids: Iterable<string>): Set<string> {
  const out = new Set<string>();
  for (const id of ids) {
    out.add(id);
    if (id === "core") continue;
    for (const companion of toolGroup(id)?.with ?? []) out.add(companion);
  }
  return out;
}

/** The core tools and the tools of the groups (with companions), in catalog order. */
export function toolsForGroups(ids: Iterable<string>): ToolDefinition[] {
  const groups = expandWithCompanions(ids);
  return toolCatalog.filter((def) => {
    const group = toolGroupOf(def.name);
    return group === "core" || groups.has(group);
  });
}

/** The current definitions plus the groups' tools (with companions), in catalog order; the core is not implied. */
export function addGroups(current: readonly ToolDefinition[], ids: Iterable<string>): ToolDefinition[] {
  const groups = expandWithCompanions(ids);
  const names = new Set(current.map((def) => def.name));
  const added = toolCatalog.filter((def) => names.has(def.name) || groups.has(toolGroupOf(def.name)));
  // A current definition may be a variant (browser_open with a bound tab): keep it.
  const currentByName = new Map(current.map((def) => [def.name, def]));
  return added.map((def) => currentByName.get(def.name) ?? def);
}

/** The distinct groups other than the core, in order of first appearance. */
export function groupsOfTools(defs: readonly ToolDefinition[]): GroupId[] {
  const out: GroupId[] = [];
  for (const def of defs) {
    const group = toolGroupOf(def.name);
    if (group !== "core" && !out.includes(group)) out.push(group);
  }
  return out;
}

/** The personal-records groups the features switch on. */
export function sectionGroups(features: FeatureSet | null | undefined): GroupId[] {
  return SECTIONS.filter((s) => sectionAvailable(s, features)).map((s) => s.skill);
}

/** Of the section groups, those whose methods the system prompt carries. */
export function sectionGroupsWithMethod(
  ids: readonly GroupId[],
  currentSection: string | null | undefined,
  requestText: RoutingText,
  triageGroups: readonly string[] = [],
  chatGroups: readonly string[] = [],
): GroupId[] {
  const requested = new Set(groupsForRequest(requestText));
  return ids.filter(
    (id) => id === currentSection || requested.has(id) || triageGroups.includes(id) || chatGroups.includes(id),
  );
}

/** "id — summary" for each available group the features allow. */
export function groupListing(features?: FeatureSet | null): string[] {
  return toolGroups
    .filter((g) => {
      if (!groupAvailable(g)) return false;
      const section = SECTIONS.find((s) => s.skill === g.id);
      if (section) return sectionAvailable(section, features);
      return true;
    })
    .map(listingLine);
}

/** The method texts of the listed groups that have one, in table order. */
export function groupMethods(ids: Iterable<string>): string[] {
  const wanted = new Set(ids);
  return toolGroups.filter((g) => wanted.has(g.id) && g.method).map((g) => g.method as string);
}

export { SECTION_GROUP_IDS };
