// The lock table that keeps tool calls of different tasks off the same
// screen, input devices, browser session, shell, folder or file. A call
// takes all of its keys at once or waits; waiters are granted in arrival
// order, but a later waiter whose keys are free passes an earlier blocked one.

import { dictionary } from "../../i18n/language";
import { stopError } from "../runtime/task";

export interface LockCall {
  id?: string;
  name: string;
  args: unknown;
}

export interface ResourceWait {
  key: string;
  label: string;
  ownerTaskId: string;
  ownerTitle: string;
}

export interface LockRequest {
  taskId: string;
  taskTitle: string;
  call: LockCall;
  browserSessionId?: string | null;
  signal?: AbortSignal | null;
  onWait?: (wait: ResourceWait) => void;
}

export type Release = () => void;

interface Owner {
  taskId: string;
  taskTitle: string;
}

interface Waiter {
  id: number;
  keys: string[];
  request: LockRequest;
  resolve: (release: Release) => void;
  reject: (error: unknown) => void;
  unhook: () => void;
}

const SCREEN_TOOLS = new Set(["get_screen_size", "list_windows", "get_active_window", "take_screenshot", "look_at_screen", "focus_window"]);

const FILE_WRITING_TOOLS = new Set([
  "write_file",
  "copy_file",
  "move_file",
  "rename_file",
  "create_directory",
  "delete_file",
  "restore_file_backup",
  "extract_archive",
  "create_archive",
  "create_xlsx",
  "create_docx",
  "browser_download",
  "batch_rename",
  "xlsx_edit",
  "csv_write",
  "docx_edit",
  "pdf_pages",
]);

const PATH_KEY = /path|source|destination|from|to|cwd/i;
const PATHS_KEY = /paths/i;

/** A path as a lock key: trimmed, forward slashes, no doubled or trailing slash, lower case. */
export function lockPath(path: string): string {
  let p = path.trim().replace(/\\/g, "/").replace(/\/{2,}/g, "/");
  if (p.length > 1 && p.endsWith("/")) p = p.slice(0, -1);
  return p.toLowerCase();
}

function parentOf(path: string): string | null {
  const at = path.lastIndexOf("/");
  if (at < 0) return null;
  return at === 0 ? "/" : path.slice(0, at);
}

function argsOf(args: unknown): Record<string, unknown> {
  if (typeof args === "string") {
    try {
      const parsed = JSON.parse(args);
      return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? parsed : {};
    } catch {
      return {};
    }
  }
  return args && typeof args === "object" && !Array.isArray(args) ? (args as Record<string, unknown>) : {};
}

/** The sorted, distinct lock keys a call takes. */
export function lockKeys(call: LockCall, browserSessionId?: string | null): string[] {
  const name = String(call.name ?? "");
  const keys = new Set<string>();
  const input = name.startsWith("mouse_") || name.startsWith("keyboard_") || name === "focus_window";
  if (SCREEN_TOOLS.has(name) || input) keys.add("screen");
  if (input) keys.add("desktop_input");
  if (name.startsWith("browser_")) keys.add(`browser:${browserSessionId || "default"}`);
  const args = argsOf(call.args);
  if (name === "run_command") {
    keys.add("shell");
    if (typeof args.cwd === "string" && args.cwd.trim()) keys.add(`directory:${lockPath(args.cwd)}`);
  }
  if (FILE_WRITING_TOOLS.has(name)) {
    const addPath = (raw: string) => {
      if (!raw.trim()) return;
      const path = lockPath(raw);
      keys.add(`file:${path}`);
      const parent = parentOf(path);
      if (parent) keys.add(`directory:${parent}`);
    };
    for (const [key, value] of Object.entries(args)) {
      if (typeof value === "string" && PATH_KEY.test(key)) addPath(value);
      else if (Array.isArray(value) && PATHS_KEY.test(key)) {
        for (const item of value) if (typeof item === "string") addPath(item);
      }
    }
  }
  return [...keys].sort();
}

/** The wait message's word for the resource a key names. */
export function lockLabel(key: string): string {
  const t = dictionary().agent.resources;
  if (key === "desktop_input") return t.desktopInput;
  if (key === "screen") return t.screen;
  if (key.startsWith("browser:")) return t.browser;
  if (key === "shell") return t.shell;
  if (key.startsWith("directory:")) return t.directory;
  return t.file;
}

export class ToolResourceLocks {
  readonly owners = new Map<string, Owner>();
  /** Waiting calls in arrival order (a Map keeps insertion order). */
  readonly waiters = new Map<number, Waiter>();
  nextId = 1;
  // Per key, the waiters that need it, in arrival order; entries of waiters gone are skipped lazily.
  private readonly byKey = new Map<string, Waiter[]>();

  acquire(request: LockRequest): Promise<Release> {
    const keys = lockKeys(request.call, request.browserSessionId);
    if (keys.length === 0) return Promise.resolve(() => undefined);
    const signal = request.signal ?? null;
    if (signal?.aborted) return Promise.reject(stopError());
    if (keys.every((k) => !this.owners.has(k))) return Promise.resolve(this.grant(keys, request));
    const held = keys.find((k) => this.owners.has(k)) as string;
    const owner = this.owners.get(held) as Owner;
    return new Promise<Release>((resolve, reject) => {
      const id = this.nextId++;
      const onAbort = () => {
        if (!this.waiters.delete(id)) return;
        reject(stopError());
      };
      signal?.addEventListener("abort", onAbort, { once: true });
      const waiter: Waiter = { id, keys, request, resolve, reject, unhook: () => signal?.removeEventListener("abort", onAbort) };
      this.waiters.set(id, waiter);
      for (const k of keys) {
        const list = this.byKey.get(k);
        if (list) list.push(waiter);
        else this.byKey.set(k, [waiter]);
      }
      try {
        request.onWait?.({ key: held, label: lockLabel(held), ownerTaskId: owner.taskId, ownerTitle: owner.taskTitle });
      } catch {
        // The display of a wait must not lose the waiter.
      }
    });
  }

  /** Frees every key of the task, rejects its waiters with the stop signal, and lets others in. */
  releaseTask(taskId: string): void {
    const freed: string[] = [];
    for (const [key, owner] of this.owners) {
      if (owner.taskId !== taskId) continue;
      this.owners.delete(key);
      freed.push(key);
    }
    const mine = [...this.waiters.values()].filter((w) => w.request.taskId === taskId);
    for (const w of mine) {
      this.waiters.delete(w.id);
      w.unhook();
      w.reject(stopError());
    }
    this.drain(freed);
  }

  private grant(keys: string[], request: LockRequest): Release {
    const owner: Owner = { taskId: request.taskId, taskTitle: request.taskTitle };
    for (const k of keys) this.owners.set(k, owner);
    let released = false;
    return () => {
      if (released) return;
      released = true;
      const freed = keys.filter((k) => this.owners.get(k) === owner);
      for (const k of freed) this.owners.delete(k);
      this.drain(freed);
    };
  }

  /** The first live waiter on a key, dropping stale entries at the front. */
  private head(key: string, after: number): Waiter | null {
    const list = this.byKey.get(key);
    if (!list) return null;
    while (list.length && !this.waiters.has(list[0].id)) list.shift();
    if (!list.length) {
      this.byKey.delete(key);
      return null;
    }
    for (const w of list) if (w.id > after && this.waiters.has(w.id)) return w;
    return null;
  }

  // Grants, in arrival order, every waiter whose keys are all free. Only waiters on a key freed just
  // now can have become free, and once every freed key is taken again nobody else can: a release
  // looks at as few waiters as it frees, so draining a line of waiters stays linear.
  private drain(freed: readonly string[]): void {
    const open = new Set(freed.filter((k) => !this.owners.has(k)));
    let after = 0;
    const granted: Array<[Waiter, Release]> = [];
    while (open.size) {
      let next: Waiter | null = null;
      for (const k of open) {
        const w = this.head(k, after);
        if (!w) open.delete(k);
        else if (!next || w.id < next.id) next = w;
      }
      if (!next) break;
      after = next.id;
      if (!next.keys.every((k) => !this.owners.has(k))) continue;
      this.waiters.delete(next.id);
      granted.push([next, this.grant(next.keys, next.request)]);
      for (const k of next.keys) open.delete(k);
    }
    for (const [w, release] of granted) {
      w.unhook();
      w.resolve(release);
    }
  }
}
