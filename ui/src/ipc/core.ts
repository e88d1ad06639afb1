// The page side of the IPC wire to the native shell. The wire itself is
// described in ./README.md; native code answers through the receiver object
// installed here as window.__VELORA_IPC__.

import { isNotDesktopError, notDesktopError, type NotDesktopError } from "./errors";

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: ShellEvent<T>) => void;
export type Unlisten = () => void;

/** The object native code calls into; evaluated scripts reach it by name. */
export interface IpcReceiver {
  resolve(id: number, ok: boolean, value: unknown): void;
  event(name: string, payload: unknown): void;
  channel(id: number, message: unknown): void;
}

interface MessageHandler {
  postMessage(message: unknown): unknown;
}

interface Pending {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

declare global {
  interface Window {
    __VELORA_IPC__?: IpcReceiver;
    __VELORA_PROFILE__?: unknown;
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  }
}

const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<EventHandler>>();
const channels = new Map<number, (message: unknown) => void>();
// Ids start at a random point: an answer to a call made before a reload of
// this page must not settle a new call that happens to reuse its number.
let nextId = 1 + Math.floor(Math.random() * 2 ** 40);

function handler(): MessageHandler | null {
  if (typeof window === "undefined") return null;
  const h = window.webkit?.messageHandlers?.velora;
  return h && typeof h.postMessage === "function" ? h : null;
}

/** True when the page runs inside the desktop shell (its message handler is present). */
export function isDesktopShell(): boolean {
  return handler() !== null;
}

/** A record of texts, flags, finite numbers and nulls only: JSON already, as it stands. */
function flatJson(value: unknown): boolean {
  if (value === null || typeof value !== "object" || Object.getPrototypeOf(value) !== Object.prototype) return false;
  for (const key in value) {
    const v = (value as Record<string, unknown>)[key];
    if (!(typeof v === "string" || typeof v === "boolean" || v === null || (typeof v === "number" && Number.isFinite(v)))) return false;
  }
  return true;
}

// Arguments cross the wire as JSON: undefined members disappear here rather
// than somewhere inside the web view's value conversion, and values that have
// no JSON form fail the call instead of arriving half-converted.
function toJson(value: unknown): unknown {
  if (value === undefined) return null;
  // A chat's save hands over its whole text: the round trip below would only copy it twice.
  if (flatJson(value)) return value;
  const text = JSON.stringify(value);
  return text === undefined ? null : JSON.parse(text);
}

function errorText(err: unknown): string {
  if (err instanceof Error) return err.message || err.name;
  return typeof err === "string" ? err : String(err);
}

function post(message: Record<string, unknown>, id: number | null): void {
  const h = handler();
  if (!h) throw notDesktopError();
  const returned = h.postMessage(message);
  // A handler with reply returns a promise; its failure means native code
  // never took the message, so the call would otherwise wait forever.
  if (id !== null && returned && typeof (returned as Promise<unknown>).then === "function") {
    (returned as Promise<unknown>).then(undefined, (err: unknown) => settle(id, false, errorText(err)));
  }
}

function settle(id: number, ok: boolean, value: unknown): boolean {
  const entry = pending.get(id);
  if (!entry) return false;
  pending.delete(id);
  if (ok) entry.resolve(value);
  else entry.reject(value);
  return true;
}

function send<T>(build: (id: number) => Record<string, unknown>): Promise<T> {
  if (!isDesktopShell()) return Promise.reject<T>(notDesktopError());
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    try {
      post(build(id), id);
    } catch (err) {
      pending.delete(id);
      reject(isNotDesktopError(err) ? err : errorText(err));
    }
  });
}

/**
 * Calls a native command. Resolves with the command's JSON result and rejects
 * with its error value: a text, or an error record such as a backend error.
 * Outside the shell it rejects with the not-desktop record.
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return send<T>((id) => ({ id, cmd, args: toJson(args) }));
}

function emitMessage(name: string, target: string | null, payload: unknown): Promise<void> {
  if (!name) return Promise.reject("event name is empty");
  return send<unknown>((id) => ({ id, emit: name, target, payload: toJson(payload) })).then(
    () => undefined,
  );
}

/** Sends an event to every window, this one included. */
export function emit(name: string, payload?: unknown): Promise<void> {
  return emitMessage(name, null, payload);
}

/** Sends an event to the windows with the given label. */
export function emitTo(label: string, name: string, payload?: unknown): Promise<void> {
  if (!label) return Promise.reject("window label is empty");
  return emitMessage(name, label, payload);
}

/**
 * Registers a handler for a native or page event. Listening is page-local:
 * native code delivers every event meant for this window to the receiver.
 */
export function listen<T = unknown>(name: string, fn: EventHandler<T>): Promise<Unlisten> {
  if (!isDesktopShell()) return Promise.reject<Unlisten>(notDesktopError());
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  // A wrapper per registration, so the same function listened twice is
  // removed one registration at a time.
  const entry: EventHandler = (event) => fn(event as ShellEvent<T>);
  set.add(entry);
  let active = true;
  return Promise.resolve(() => {
    if (!active) return;
    active = false;
    const current = listeners.get(name);
    current?.delete(entry);
    if (current && current.size === 0) listeners.delete(name);
  });
}

/**
 * `listen` for a caller that needs its stop function at once: stopping before the
 * registration has settled still removes it when it does. Outside the shell nothing
 * is registered.
 */
export function follow<T = unknown>(name: string, fn: EventHandler<T>): Unlisten {
  if (!isDesktopShell()) return () => {};
  let stopped = false;
  let unlisten: Unlisten | null = null;
  listen<T>(name, fn).then(
    (stop) => {
      if (stopped) stop();
      else unlisten = stop;
    },
    () => {},
  );
  return () => {
    stopped = true;
    unlisten?.();
    unlisten = null;
  };
}

function deliver(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  // Over a copy: a handler may unlisten (itself or others) while being called.
  for (const fn of [...set]) {
    if (!set.has(fn)) continue;
    try {
      fn({ event: name, payload });
    } catch (err) {
      // One broken handler must not keep the others from the event, and an
      // exception must not travel back into the script native code evaluated.
      console.error(`event handler for ${name} failed`, err);
    }
  }
}

/**
 * A stream of messages from one command to this page. It travels as a
 * command argument in the form of its number; native code sends each
 * message through the receiver's channel(). Close it once the command has
 * settled.
 */
export class Channel<T = unknown> {
  readonly id: number;

  constructor(onMessage: (message: T) => void) {
    this.id = nextId++;
    channels.set(this.id, onMessage as (message: unknown) => void);
  }

  close(): void {
    channels.delete(this.id);
  }

  toJSON(): number {
    return this.id;
  }
}

/** Calls a command that streams messages through a channel argument named `key`. */
export function invokeWithChannel<T = unknown, M = unknown>(
  cmd: string,
  key: string,
  onMessage: (message: M) => void,
  args: Record<string, unknown> = {},
): Promise<T> {
  if (!isDesktopShell()) return Promise.reject<T>(notDesktopError());
  const channel = new Channel<M>(onMessage);
  return invoke<T>(cmd, { ...args, [key]: channel }).finally(() => channel.close());
}

const receiver: IpcReceiver = {
  resolve(id, ok, value) {
    if (typeof id !== "number" || !settle(id, ok === true, value)) {
      console.warn("IPC answer for an unknown or already answered call", id);
    }
  },
  event(name, payload) {
    if (typeof name === "string") deliver(name, payload);
  },
  channel(id, message) {
    const fn = channels.get(id);
    if (!fn) return;
    try {
      fn(message);
    } catch (err) {
      console.error("channel handler failed", err);
    }
  },
};

if (typeof window !== "undefined") {
  window.__VELORA_IPC__ = receiver;
}

/** Number of calls still waiting for their answer (diagnostics and tests). */
export function pendingCalls(): number {
  return pending.size;
}

export type { NotDesktopError };
