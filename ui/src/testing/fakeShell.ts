// A stand-in for the native shell inside jsdom: it records what the page
// posts and answers through the same receiver native code uses.

export interface PostedCall {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export interface PostedEmit {
  id?: number;
  emit: string;
  target: string | null;
  payload: unknown;
}

type Reply = { ok: boolean; value: unknown } | "pending";
type Responder = (args: Record<string, unknown>, call: PostedCall) => Reply | Promise<Reply>;

export interface FakeShell {
  messages: unknown[];
  calls(cmd?: string): PostedCall[];
  emits(): PostedEmit[];
  /** How the fake answers a command; unanswered commands stay pending. */
  on(cmd: string, responder: Responder | Reply): void;
  answer(id: number, ok: boolean, value: unknown): void;
  event(name: string, payload: unknown): void;
  /**
   * A speech service message as native code hands it on: an object without `session` gets the
   * one the latest voice_start named, so it reaches the page as that session's.
   */
  voiceMessage(payload: unknown): void;
  remove(): void;
}

export const ok = (value: unknown = null): Reply => ({ ok: true, value });
export const fail = (value: unknown): Reply => ({ ok: false, value });

export function installFakeShell(): FakeShell {
  const messages: unknown[] = [];
  const responders = new Map<string, Responder>();
  const receiver = () => {
    const r = window.__VELORA_IPC__;
    if (!r) throw new Error("page IPC receiver is not installed");
    return r;
  };
  const handler = {
    postMessage(message: unknown) {
      // Native code receives a copy, never the page's own objects.
      const copy = JSON.parse(JSON.stringify(message)) as Record<string, unknown>;
      messages.push(copy);
      if (typeof copy.cmd === "string") {
        const responder = responders.get(copy.cmd);
        if (responder) {
          const call = copy as unknown as PostedCall;
          void Promise.resolve(responder(call.args ?? {}, call)).then((reply) => {
            if (reply !== "pending") receiver().resolve(call.id, reply.ok, reply.value);
          });
        }
      } else if (typeof copy.emit === "string" && typeof copy.id === "number") {
        const id = copy.id;
        queueMicrotask(() => receiver().resolve(id, true, null));
      }
    },
  };
  window.webkit = { messageHandlers: { velora: handler } };
  const calls = (cmd?: string) =>
    messages.filter(
      (m): m is PostedCall => typeof (m as PostedCall).cmd === "string" && (cmd === undefined || (m as PostedCall).cmd === cmd),
    );
  return {
    messages,
    calls,
    emits: () => messages.filter((m): m is PostedEmit => typeof (m as PostedEmit).emit === "string"),
    on(cmd, responder) {
      responders.set(cmd, typeof responder === "function" ? responder : () => responder);
    },
    answer: (id, okFlag, value) => receiver().resolve(id, okFlag, value),
    event: (name, payload) => receiver().event(name, payload),
    voiceMessage(payload) {
      const session = calls("voice_start").at(-1)?.args.session;
      const named =
        payload && typeof payload === "object" && !Array.isArray(payload) && !("session" in payload) && typeof session === "string"
          ? { ...payload, session }
          : payload;
      receiver().event("voice://message", named);
    },
    remove() {
      delete window.webkit;
    },
  };
}

/** Lets queued promise callbacks run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
}
