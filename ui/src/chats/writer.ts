// The disk writer: one sequence of chat_store_write / chat_store_index calls
// at a time. Requests that arrive meanwhile collapse into the last one, and
// all of them receive that write's result.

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
  private waiting: { chats: readonly ChatRecord[]; resolvers: Array<(r: WriteResult) => void> } | null = null;

  constructor(
    private readonly serialise: (chat: ChatRecord) => string,
    private readonly backend: WriterBackend = nativeBackend,
  ) {}

  /** Writes the chats that changed since their last write, then the index when the ids changed. */
  write(chats: readonly ChatRecord[]): Promise<WriteResult> {
    if (this.running) {
      return new Promise((resolve) => {
        if (this.waiting) {
          this.waiting.chats = chats;
          this.waiting.resolvers.push(resolve);
        } else {
          this.waiting = { chats, resolvers: [resolve] };
        }
      });
    }
    this.running = true;
    return this.writeOnce(chats).finally(() => this.next());
  }

  private next(): void {
    const waiting = this.waiting;
    this.waiting = null;
    if (!waiting) {
      this.running = false;
      return;
    }
    void this.writeOnce(waiting.chats)
      .then((result) => {
        for (const resolve of waiting.resolvers) resolve(result);
      })
      .finally(() => this.next());
  }

  private async writeOnce(chats: readonly ChatRecord[]): Promise<WriteResult> {
    let written = 0;
    try {
      for (const chat of chats) {
        if (this.lastWritten.get(chat.id) === chat) continue;
        await this.backend.write(chat.id, this.serialise(chat));
        this.lastWritten.set(chat.id, chat);
        written++;
      }
      const ids = chats.map((c) => c.id);
      const joined = ids.join(",");
      if (joined !== this.lastIndex) {
        await this.backend.index(ids);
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
