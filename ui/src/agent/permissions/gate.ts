// The permission gate: every tool call that leaves the page passes it. It
// decides from the mode, the tool's risk and the call's arguments whether the
// call runs at once or the user is asked, remembers grants for the chat, and
// names the folders the native side confines a file tool to.

import { toolDefinition, toolGroupOf, type Risk } from "../../catalog";
import { permissionCard, userBrowserCard, type CardContext, type InstallProgram, type KnownWindow } from "./cards";
import { asksEveryTime, isComputerUseRequest } from "./asks";
import { dangerReason } from "./dangerous";
import { allowedRoot, comparablePath, isInside } from "./roots";
import { CONSEQUENCE_FREE, FILE_TOOLS, MAIL_READS, OPENING_TOOLS, WRITING_TOOLS, callPaths, isTrashFolder } from "./tools";

export type PermissionMode = "consequence" | "ask" | "auto" | "full";
const MODES: ReadonlySet<string> = new Set(["consequence", "ask", "auto", "full"]);

export interface GateCall {
  id: string;
  name: string;
  args: unknown;
}

/** What the ask function is given; the card shows it. */
export interface PermissionRequest {
  call: GateCall;
  risk: "confirm" | "dangerous";
  title: string;
  note: string | null;
  command: string | null;
  details: string;
}

export interface PermissionAnswer {
  allowed: boolean;
  remember?: boolean;
}

export type AskPermission = (request: PermissionRequest) => Promise<PermissionAnswer> | PermissionAnswer;

type Value<T> = T | (() => T);

export interface PermissionPolicy {
  /** The run's permission mode. */
  mode?: string | null;
  /** The page's current mode, read on every call. */
  currentMode?: (() => string | null | undefined) | null;
  workspacePath?: string | null;
  homePath?: string | null;
  currentBrowserUrl?: Value<string | null | undefined>;
  /** The site of a call that works in the user's own browser, or null. */
  userBrowserSite?: ((call: GateCall) => string | null | undefined) | null;
  knownWindows?: Value<readonly KnownWindow[] | null | undefined>;
  computerUseGranted?: (() => boolean) | null;
  attachedPaths?: (() => readonly string[]) | null;
  /** Grant keys, shared with the chat's session memory. */
  remembered: Set<string>;
  quietMail?: boolean;
  installCatalog?: readonly InstallProgram[] | null;
  /** Who an email_send call will write to (null: not known), so its card can name them. */
  mailRecipients?: ((call: GateCall) => Promise<readonly string[] | null>) | null;
}

function read<T>(value: Value<T> | undefined): T | undefined {
  return typeof value === "function" ? (value as () => T)() : value;
}

function argsOf(call: { args?: unknown }): Record<string, unknown> {
  return call.args !== null && typeof call.args === "object" && !Array.isArray(call.args) ? (call.args as Record<string, unknown>) : {};
}

/** The key under which an approval with "remember" is kept. */
export function grantKey(call: { name: string; args?: unknown }): string {
  if (call.name === "look_at_screen" || call.name === "look_at_image") return call.name;
  if (toolGroupOf(call.name) === "computer") {
    return call.name === "keyboard_type" && argsOf(call).press_enter === true ? "computer:type-and-enter" : "computer";
  }
  return call.name;
}

export { asksEveryTime, isComputerUseRequest };

function isMailRead(call: { name: string; args?: unknown }): boolean {
  if (MAIL_READS.has(call.name)) return true;
  return call.name === "email_move" && !isTrashFolder(argsOf(call).folder);
}

export class PermissionGate {
  constructor(
    private readonly policy: PermissionPolicy,
    private readonly ask: AskPermission,
  ) {}

  mode(): PermissionMode {
    const current = this.policy.currentMode?.();
    if (typeof current === "string" && MODES.has(current)) return current as PermissionMode;
    const mode = this.policy.mode;
    if (typeof mode === "string" && MODES.has(mode)) return mode as PermissionMode;
    return "ask";
  }

  asksNothing(): boolean {
    return this.mode() === "full";
  }

  private cardContext(): CardContext {
    return {
      workspacePath: this.policy.workspacePath ?? null,
      homePath: this.policy.homePath ?? null,
      knownWindows: read(this.policy.knownWindows) ?? null,
      currentBrowserUrl: read(this.policy.currentBrowserUrl) ?? null,
      installCatalog: this.policy.installCatalog ?? null,
    };
  }

  private async recipientsOf(call: GateCall): Promise<readonly string[] | null> {
    if (call.name !== "email_send" || !this.policy.mailRecipients) return null;
    try {
      return await this.policy.mailRecipients(call);
    } catch {
      return null;
    }
  }

  private async request(call: GateCall, risk: Risk, texts?: ReturnType<typeof permissionCard>): Promise<PermissionAnswer> {
    const shown = texts ?? permissionCard(call, { ...this.cardContext(), mailRecipients: await this.recipientsOf(call) });
    const answer = await this.ask({ call, risk: risk === "dangerous" ? "dangerous" : "confirm", ...shown });
    return { allowed: answer?.allowed === true, remember: answer?.remember === true };
  }

  private autoRuleHolds(call: GateCall): boolean {
    const workspace = comparablePath(this.policy.workspacePath);
    if (workspace === null || !(FILE_TOOLS.has(call.name) || WRITING_TOOLS.has(call.name))) return false;
    const paths = callPaths(call);
    return (
      paths.length > 0 &&
      paths.every((p) => {
        const c = comparablePath(p);
        return c !== null && isInside(c, workspace);
      })
    );
  }

  private rootsOf(call: GateCall): string[] | null {
    const paths = callPaths(call);
    if (paths.length === 0) return null;
    const context = { workspacePath: this.policy.workspacePath ?? null, homePath: this.policy.homePath ?? null };
    const roots: string[] = [];
    for (const path of paths) {
      const root = allowedRoot(path, context);
      if (root === null) return null;
      if (!roots.includes(root)) roots.push(root);
    }
    return roots;
  }

  private consequenceRuleHolds(call: GateCall): boolean {
    if (toolGroupOf(call.name) === "computer" || CONSEQUENCE_FREE.has(call.name) || isMailRead(call)) return true;
    if (FILE_TOOLS.has(call.name) || OPENING_TOOLS.has(call.name)) return this.rootsOf(call) !== null;
    return false;
  }

  private attachedImage(call: GateCall): boolean {
    if (call.name !== "look_at_image") return false;
    const path = comparablePath(argsOf(call).path);
    if (path === null) return false;
    const attached = this.policy.attachedPaths?.() ?? [];
    return attached.some((a) => {
      const c = comparablePath(a);
      return c !== null && isInside(path, c);
    });
  }

  /** True when the call may run; asks the user when the rules want a card. */
  async authorize(call: GateCall): Promise<boolean> {
    const definition = typeof call?.name === "string" ? toolDefinition(call.name) : undefined;
    if (!definition) return false;
    const mode = this.mode();
    if (mode === "full") return true;
    const remembered = this.policy.remembered;

    const site = this.policy.userBrowserSite?.(call);
    if (typeof site === "string" && site) {
      const key = `user-browser:${site}`;
      if (!remembered.has(key)) {
        const answer = await this.request(call, "confirm", userBrowserCard(call, site, this.cardContext()));
        if (!answer.allowed) return false;
        remembered.add(key);
      }
    }

    if (dangerReason(call) !== null) {
      const risk: Risk = definition.risk === "safe" ? "dangerous" : definition.risk;
      return (await this.request(call, risk)).allowed;
    }
    if (definition.risk === "safe") return true;

    const key = grantKey(call);
    const isScreenTool = toolGroupOf(call.name) === "computer";
    if (
      this.attachedImage(call) ||
      remembered.has(key) ||
      (this.policy.quietMail === true && isMailRead(call)) ||
      ((isScreenTool || call.name === "open_url") && this.policy.computerUseGranted?.() === true) ||
      (call.name !== "look_at_screen" &&
        call.name !== "look_at_image" &&
        ((mode === "auto" && this.autoRuleHolds(call)) || (mode === "consequence" && this.consequenceRuleHolds(call))))
    ) {
      return true;
    }

    const answer = await this.request(call, definition.risk);
    if (answer.allowed && answer.remember) remembered.add(key);
    return answer.allowed;
  }

  /** The folders (one per line) the native side confines a call's paths to, or null for no confinement. */
  workspaceGuardFor(call: GateCall): string | null {
    const mode = this.mode();
    if (mode === "auto") return this.autoRuleHolds(call) ? comparablePath(this.policy.workspacePath) : null;
    if (mode === "consequence" && (FILE_TOOLS.has(call.name) || OPENING_TOOLS.has(call.name))) {
      return this.rootsOf(call)?.join("\n") ?? null;
    }
    return null;
  }
}
