// The disk writer: one sequence of chat_store_write / chat_store_index calls
// at a time. Requests that arrive meanwhile collapse into the last one, and
// all of them receive that write's result. Only the chats that changed since
// their last write go out, so a save costs what changed, not the history.

import { chatStoreIndex, chatStoreWrite } from "../platform/native/chatStore";
import type { ChatRecord } from "./types";

export interface WriteResult {
  saved: boolean;
  written: number;
  error: string | null;
}

export interface WriterBackend {
  write(chatId: string, content: string): Promise<void>;
  index(ids: string[]): Promise<void>;
}

const nativeBackend: WriterBackend = { write: chatStoreWrite, index: chatStoreIndex };

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") return (error as { message: string }).message;
  return "unknown";
}

export class DiskWriter {
  private lastWritten = new Map<string, ChatRecord>();
  private lastIndex: string | null = null;
  private running = false;
  private waiting: { chats: readonly ChatRecord[]; ids: readonly string[]; resolvers: Array<(r: WriteResult) => void> } | null = null;

  constructor(
    private readonly serialise: (chat: ChatRecord) => string,
    private readonly backend: WriterBackend = nativeBackend,
  ) {}

  /** Whether this very record is the one last written for its id. */
  isWritten(chat: ChatRecord): boolean {
    return this.lastWritten.get(chat.id) === chat;
  }

  /** A chat as the store holds it already (read from it unchanged): not written until it changes. */
  remember(chat: ChatRecord): void {
    this.lastWritten.set(chat.id, chat);
  }

  /**
   * Writes the chats that changed since their last write, then the index (`ids`: these chats' ids
   * and those of the stored chats not read) when it changed.
   */
  write(chats: readonly ChatRecord[], ids: readonly string[] = chats.map((c) => c.id)): Promise<WriteResult> {
    if (this.running) {
      return new Promise((resolve) => {
        if (this.waiting) {
          this.waiting.chats = chats;
          this.waiting.ids = ids;
          this.waiting.resolvers.push(resolve);
        } else {
          this.waiting = { chats, ids, resolvers: [resolve] };
        }
      });
    }
    this.running = true;
    return this.writeOnce(chats, ids).finally(() => this.next());
  }

  private next(): void {
    const waiting = this.waiting;
    this.waiting = null;
    if (!waiting) {
      this.running = false;
      return;
    }
    void this.writeOnce(waiting.chats, waiting.ids)
      .then((result) => {
        for (const resolve of waiting.resolvers) resolve(result);
      })
      .finally(() => this.next());
  }

  private async writeOnce(chats: readonly ChatRecord[], ids: readonly string[]): Promise<WriteResult> {
    let written = 0;
    try {
      for (const chat of chats) {
        if (this.lastWritten.get(chat.id) === chat) continue;
        await this.backend.write(chat.id, this.serialise(chat));
        this.lastWritten.set(chat.id, chat);
        written++;
      }
      const joined = ids.join(",");
      if (joined !== this.lastIndex) {
        await this.backend.index([...ids]);
        this.lastIndex = joined;
        const keep = new Set(ids);
        for (const id of [...this.lastWritten.keys()]) if (!keep.has(id)) this.lastWritten.delete(id);
      }
      return { saved: true, written, error: null };
    } catch (error) {
      return { saved: false, written, error: errorText(error) };
    }
  }
}
