// Which tool groups became active in a task, why and when, and which of them
// the task really used: the task's skills for telemetry and the chat.

import { GROUP_IDS, isGroupId, skillPack, toolGroup, toolGroupOf } from "../../catalog";

export type SkillSource = "triage" | "rules" | "context" | "session" | "companion" | "amendment" | "model" | "runtime";

export interface SkillActivation {
  skill: string;
  source: SkillSource;
  step: number;
  pack: string | number | null;
}

export interface SkillSummary {
  active: string[];
  used: string[];
  late: string[];
  pack: string | number | null;
}

function packSerial(): string | number | null {
  const serial = (skillPack as unknown as { serial?: unknown; version?: unknown }).serial ?? (skillPack as unknown as { version?: unknown }).version;
  return typeof serial === "string" || typeof serial === "number" ? serial : null;
}

export class SkillLedger {
  readonly entries = new Map<string, { source: SkillSource; step: number }>();
  step = 0;
  readonly pack = packSerial();
  constructor(private readonly onActivated?: (activation: SkillActivation) => void) {}

  modelAnswered(): void {
    this.step += 1;
  }

  /** Records each valid group once, with its source. */
  note(groups: Iterable<string>, source: SkillSource | ((group: string) => SkillSource)): void {
    for (const group of groups) {
      if (!isGroupId(group) || this.entries.has(group)) continue;
      const from = typeof source === "function" ? source(group) : source;
      this.entries.set(group, { source: from, step: this.step });
      try {
        this.onActivated?.({ skill: group, source: from, step: this.step, pack: this.pack });
      } catch {
        // Telemetry never changes the task.
      }
    }
  }

  /**
   * Groups the model asked for through enable_tools: the requested ones as
   * "model", those pulled in by a requested group as "companion", any other
   * newly active one as "runtime".
   */
  noteEnabled(requested: readonly string[], newlyActive: Iterable<string>): void {
    const companions = new Set<string>(requested.flatMap((g): string[] => (isGroupId(g) ? [...(toolGroup(g)?.with ?? [])] : [])));
    this.note(newlyActive, (g) => (requested.includes(g) ? "model" : companions.has(g) ? "companion" : "runtime"));
  }

  /** The recorded groups in catalog order, those the calls used, and those added after the first answer. */
  summary(calledTools: Iterable<string>): SkillSummary | null {
    if (this.entries.size === 0) return null;
    const usedGroups = new Set<string>();
    for (const name of calledTools) usedGroups.add(toolGroupOf(name));
    const active = GROUP_IDS.filter((g) => this.entries.has(g));
    return {
      active,
      used: active.filter((g) => usedGroups.has(g)),
      late: active.filter((g) => (this.entries.get(g)?.step ?? 0) > 0),
      pack: this.pack,
    };
  }
}
