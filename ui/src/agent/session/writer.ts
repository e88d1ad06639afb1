// Appends one turn of a chat to its session log while the task runs: the
// messages go out after each model answer, the turn's ending at the finish.
// Appends are chained so lines never interleave; a failed append is dropped.

import { replaceRejectedResults, type ChatMessage } from "../history";
import { loggedMessage, memoryLine, messageLine, skillsLine, turnLine } from "./log";
import type { SessionStore } from "./types";

export class TurnLogWriter {
  private pending: ChatMessage[] = [];
  private written = 0;
  private chain: Promise<void> = Promise.resolve();
  private finished = false;

  constructor(
    private readonly store: SessionStore,
    readonly chatId: string,
    readonly turnId: string,
  ) {}

  add(...messages: ChatMessage[]): void {
    if (this.finished) return;
    for (const m of messages) if (m && m.role !== "system") this.pending.push(loggedMessage(m));
  }

  get hasMessages(): boolean {
    return this.written + this.pending.length > 0;
  }

  private append(lines: string): Promise<void> {
    if (!lines) return this.chain;
    this.chain = this.chain.then(() => this.store.append(lines)).then(
      () => undefined,
      () => undefined,
    );
    return this.chain;
  }

  flush(): Promise<void> {
    const messages = this.pending;
    this.pending = [];
    this.written += messages.length;
    return this.append(messages.map((m) => messageLine(this.turnId, m)).join(""));
  }

  /** The session's memory block, written once when the session first computes it. */
  memory(block: string): Promise<void> {
    if (this.finished) return this.chain;
    return this.append(memoryLine(block));
  }

    /** Replaces the texts the provider refused in what is not written yet. */
  redactUnseen(): void {
    replaceRejectedResults(this.pending);
  }

  async finish(status: string, summary?: string | null, skills: readonly string[] = []): Promise<void> {
    if (this.finished) return this.chain;
    const text = typeof summary === "string" ? summary.trim() : "";
    if (text) this.add({ role: "assistant", content: text });
    this.finished = true;
    void this.flush();
    await this.append(turnLine(this.turnId, status) + skillsLine(skills));
  }
}
