// Feature switches from the backend's configuration, and what they allow.

import { toolGroup, toolGroupOf } from "./groupTable";
import type { ToolDefinition } from "./schema";
import { sectionAvailable, sectionOfTool } from "./sections";

/** Boolean switches by feature name, plus the personal-records sections. */
export interface FeatureSet {
  sections?: Partial<Record<string, boolean>>;
  [feature: string]: unknown;
}

export const DEFAULT_FEATURES: Readonly<FeatureSet> = Object.freeze({
  email: true,
  drive: true,
  calendar: true,
  filesystem: true,
  documents: true,
  browser: true,
  shell: true,
  computer: true,
  vision: true,
  liveApps: true,
  liveAppsExcel: true,
  liveAppsWord: true,
  liveAppsOutlook: true,
  liveAppsOnec: true,
  liveAppsTelegram: true,
  uiAutomation: true,
  convertDocuments: true,
  convertFile: true,
  webSearch: true,
  finance: false,
  memory: false,
});

export const LIVE_APP_FEATURES: ReadonlySet<string> = new Set([
  "liveAppsExcel",
  "liveAppsWord",
  "liveAppsOutlook",
  "liveAppsOnec",
  "liveAppsTelegram",
  "uiAutomation",
]);

const LIVE_APP_SWITCHES = ["liveAppsExcel", "liveAppsWord", "liveAppsOutlook", "liveAppsOnec", "liveAppsTelegram"];

// Systems where the agent may see and drive the screen. On Linux the desktop
// tools work through X11 like they do on macOS; the live Office applications
// and the accessibility tree stay Windows-only.
const SCREEN_SYSTEMS = new Set(["macos", "windows", "linux"]);

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

/** The feature set for tasks, from the configuration's feature object and the system name. */
export function resolveFeatures(given: unknown, system: string | null | undefined): FeatureSet {
  // A given object is taken as it is, not merged with the defaults: a missing
  // key simply counts as not false.
  const base: FeatureSet = isObject(given) ? (given as FeatureSet) : DEFAULT_FEATURES;
  const out: FeatureSet = { ...base };
  out.finance = base.finance === true;
  out.memory = base.memory === true;
  out.computer = base.computer !== false && SCREEN_SYSTEMS.has(system ?? "");
  out.vision = base.vision !== false && out.computer === true;
  out.liveApps = base.liveApps !== false && system === "windows";
  out.uiAutomation = base.uiAutomation !== false && system === "windows" && out.computer === true;
  if (system === "linux-cloud") {
    out.liveApps = base.liveApps !== false;
    for (const name of LIVE_APP_SWITCHES) out[name] = false;
    out.email = false;
    out.drive = false;
    out.calendar = false;
  }
  return out;
}

const TOOL_FEATURES: Readonly<Record<string, string | null>> = {
  look_at_screen: "vision",
  look_at_image: "vision",
  ui_tree: "uiAutomation",
  ui_find: "uiAutomation",
  ui_click: "uiAutomation",
  ui_set_value: "uiAutomation",
  ui_read_text: "uiAutomation",
  convert_document: "convertDocuments",
  convert_file: "convertFile",
  install_program: "convertFile",
  web_search: "webSearch",
  memory: "memory",
  list_directory: "filesystem",
  search_files: "filesystem",
  read_file: "filesystem",
  set_task_title: null,
  set_plan: null,
  enable_tools: null,
  ask_user: null,
  get_system_info: null,
};

/** The feature that switches a tool, or null when none does. */
export function toolFeature(name: string): string | null {
  if (Object.prototype.hasOwnProperty.call(TOOL_FEATURES, name)) return TOOL_FEATURES[name];
  const group = toolGroupOf(name);
  return group === "core" ? null : (toolGroup(group)?.feature ?? null);
}

// Notes and calendar have their own switches; finance goes by its feature below.
function sectionOn(name: string, features: FeatureSet): boolean {
  const section = sectionOfTool(name);
  return section === null || section.feature !== null || sectionAvailable(section, features);
}

/** The definitions the features leave on, in the given order. */
export function filterToolsByFeatures(defs: readonly ToolDefinition[], features: FeatureSet): ToolDefinition[] {
  return defs.filter((def) => {
    if (!sectionOn(def.name, features)) return false;
    const feature = toolFeature(def.name);
    return feature === null || features[feature] !== false;
  });
}

/** The call-time check; stricter than the filter for live applications and ui_ tools. */
export function isToolAllowed(name: string, features: FeatureSet): boolean {
  if (!sectionOn(name, features)) return false;
  const feature = toolFeature(name);
  if (feature === null) return true;
  if (features[feature] === false) return false;
  if (LIVE_APP_FEATURES.has(feature) && features.liveApps === false) return false;
  if (name.startsWith("ui_") && features.computer === false) return false;
  return true;
}
