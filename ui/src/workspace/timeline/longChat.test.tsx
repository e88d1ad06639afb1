// A long chat in the timeline: only the part around where the user looks is drawn, the search and
// its jump reach every message, and a running task's progress draws its own row alone.

import { act, fireEvent, render } from "@testing-library/react";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { searchChats } from "../search/search";
import type { ChatLike, MessageLike, TaskLike } from "../types";
import { MessageList, TIMELINE_ROWS_FIRST, TIMELINE_ROWS_MAX, TIMELINE_ROWS_STEP, type FocusRequest } from "./MessageList";

const drawnTasks: string[] = [];
vi.mock("./TaskView", async (importOriginal) => {
  const real = await importOriginal<typeof import("./TaskView")>();
  return {
    ...real,
    TaskView: (props: Parameters<typeof real.TaskView>[0]) => {
      drawnTasks.push(String(props.task.id));
      return real.TaskView(props);
    },
  };
});

// jsdom lays nothing out: each drawn message stands 200 px high in a list 600 px high.
const ROW = 200;
const descriptors = ["scrollHeight", "clientHeight"].map((name) => [name, Object.getOwnPropertyDescriptor(HTMLElement.prototype, name)] as const);
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, "scrollHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.querySelectorAll("[data-message-id]").length * ROW;
    },
  });
  Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => 600 });
});
afterAll(() => {
  for (const [name, d] of descriptors) if (d) Object.defineProperty(HTMLElement.prototype, name, d);
});

function longChat(exchanges: number, running = false): ChatLike {
  const messages: MessageLike[] = [];
  for (let i = 0; i < exchanges; i++) {
    const last = i === exchanges - 1;
    messages.push({ id: `u${i}`, role: "user", content: `Запрос номер q${i}x`, createdAt: new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString() });
    const task: TaskLike = { id: `t${i}`, status: running && last ? "running" : "completed", summary: `Ответ номер a${i}x`, logs: [], toolCalls: [], finishedAt: new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString() };
    messages.push({ id: `a${i}`, role: "assistant", content: "", createdAt: new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString(), task });
  }
  return { id: "long", title: "Длинная", updatedAt: new Date(Date.UTC(2026, 0, 2)).toISOString(), messages };
}

const drawn = () => [...document.querySelectorAll<HTMLElement>("[data-message-id]")].map((e) => e.dataset.messageId);
const list = () => document.querySelector<HTMLElement>(".message-list")!;

describe("a long chat in the timeline", () => {
  it("opens on its newest messages and draws earlier ones as the list scrolls up to them", () => {
    const chat = longChat(2_500);
    const ids = (chat.messages as MessageLike[]).map((m) => m.id);
    render(<MessageList chat={chat} />);
    expect(drawn()).toEqual(ids.slice(-TIMELINE_ROWS_FIRST));
    const rounds = 10;
    for (let round = 0; round < rounds; round++) {
      fireEvent.wheel(list());
      list().scrollTop = 0;
      fireEvent.scroll(list());
    }
    // Drawn further up, and the newest part let go so that no more than the cap is drawn.
    const first = ids.length - TIMELINE_ROWS_FIRST - rounds * TIMELINE_ROWS_STEP;
    expect(drawn()).toEqual(ids.slice(first, first + TIMELINE_ROWS_MAX));
    // Back down at the end, the newest messages come back.
    for (let round = 0; round < rounds; round++) {
      fireEvent.wheel(list());
      list().scrollTop = list().scrollHeight - 600;
      fireEvent.scroll(list());
    }
    expect(drawn().at(-1)).toBe("a2499");
    expect(drawn().length).toBeLessThanOrEqual(TIMELINE_ROWS_MAX);
  });

  it("the search finds every message, and its jump draws the message and marks it", () => {
    const chat = longChat(200);
    const view = render(<MessageList chat={chat} />);
    for (const [i, m] of (chat.messages as MessageLike[]).entries()) {
      const marker = m.role === "user" ? `q${i >> 1}x` : `a${i >> 1}x`;
      const hits = searchChats([chat], marker, () => "Длинная");
      expect(hits.map((h) => h.messageId)).toEqual([m.id]);
      const focus: FocusRequest = { chatId: chat.id, messageId: m.id, nonce: i };
      view.rerender(<MessageList chat={chat} focusRequest={focus} />);
      const row = document.querySelector(`[data-message-id="${m.id}"]`);
      expect(row, m.id).not.toBeNull();
      expect(row!.classList.contains("search-target")).toBe(true);
      expect(drawn().length).toBeLessThanOrEqual(TIMELINE_ROWS_MAX);
    }
  });

  it("a new request while an early part is drawn brings the newest messages back", () => {
    const chat = longChat(300);
    const view = render(<MessageList chat={chat} focusRequest={{ chatId: chat.id, messageId: "u3", nonce: 1 }} />);
    expect(drawn()).toContain("u3");
    expect(drawn()).not.toContain("a299");
    const asked = { ...chat, messages: [...(chat.messages as MessageLike[]), { id: "u-new", role: "user", content: "Ещё одна" }, { id: "a-new", role: "assistant", content: "" }] };
    view.rerender(<MessageList chat={asked} />);
    expect(drawn().slice(-2)).toEqual(["u-new", "a-new"]);
  });

  it("a chat that gets task after task draws as little as when it opened", () => {
    let chat = longChat(100);
    const view = render(<MessageList chat={chat} />);
    for (let i = 0; i < 30; i++) {
      const messages = [...(chat.messages as MessageLike[]), { id: `nu${i}`, role: "user", content: `ещё ${i}` }, { id: `na${i}`, role: "assistant", content: `готово ${i}` }];
      chat = { ...chat, messages };
      view.rerender(<MessageList chat={chat} />);
      expect(drawn().slice(-2)).toEqual([`nu${i}`, `na${i}`]);
      expect(drawn()).toHaveLength(TIMELINE_ROWS_FIRST);
    }
  });

  it("the list's own scrolling draws nothing more: only the user's scrolling does", () => {
    let chat = longChat(100);
    const view = render(<MessageList chat={chat} />);
    for (let i = 0; i < 3; i++) {
      chat = { ...chat, messages: [...(chat.messages as MessageLike[]), { id: `nu${i}`, role: "user", content: `ещё ${i}` }, { id: `na${i}`, role: "assistant", content: "" }] };
      view.rerender(<MessageList chat={chat} />);
      // Following the answer or pinning the request, the list scrolls near its top edge itself.
      list().scrollTop = 0;
      fireEvent.scroll(list());
      expect(drawn()).toHaveLength(TIMELINE_ROWS_FIRST);
    }
    fireEvent.wheel(list());
    fireEvent.scroll(list());
    expect(drawn()).toHaveLength(TIMELINE_ROWS_FIRST + TIMELINE_ROWS_STEP);
  });

  it("a running task's progress draws its own row, not the history above it", () => {
    let chat = longChat(100, true);
    const view = render(<MessageList chat={chat} runningMessageId="a99" onRetry={() => undefined} onRate={() => undefined} />);
    drawnTasks.length = 0;
    for (let step = 0; step < 10; step++) {
      const messages = [...(chat.messages as MessageLike[])];
      const last = messages.at(-1)!;
      messages[messages.length - 1] = { ...last, task: { ...(last.task as TaskLike), logs: [{ id: `l${step}`, kind: "tool", title: `шаг ${step}` }] } };
      chat = { ...chat, messages };
      // Its parent draws again with new callbacks each time, as the chat area does.
      act(() => view.rerender(<MessageList chat={chat} runningMessageId="a99" onRetry={() => undefined} onRate={() => undefined} />));
    }
    expect(new Set(drawnTasks)).toEqual(new Set(["t99"]));
  });
});
