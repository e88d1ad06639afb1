import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MessageList } from "./MessageList";
import { ScrollController } from "./scroll";

// jsdom lays nothing out: the greeting stands at `greetingTop`, any other first row at 40 px.
let greetingTop = 100;
let reduced = false;
beforeEach(() => {
  vi.useFakeTimers();
  greetingTop = 100;
  reduced = false;
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    const top = this.classList.contains("chat-greeting") ? greetingTop : this.classList.contains("message-list") ? 0 : 40;
    return { top, bottom: top, left: 0, right: 0, width: 0, height: 0, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
  });
  vi.stubGlobal("CSS", { escape: (s: string) => s });
  vi.stubGlobal("matchMedia", (q: string) => ({ matches: reduced && q.includes("reduce"), addEventListener() {}, removeEventListener() {} }));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const greeting = <div className="chat-greeting">Привет, я ВЕЛОРА.</div>;
const answered = { id: "c", messages: [{ id: "g", role: "assistant", content: "Привет, я ВЕЛОРА." }, { id: "u", role: "user", content: "Я бухгалтер" }] };

function leaveGreeting() {
  const held = vi.spyOn(ScrollController.prototype, "hold");
  const view = render(<MessageList chat={{ id: "c", messages: [] }} greeting={greeting} />);
  view.rerender(<MessageList chat={answered} />);
  const list = view.container.querySelector<HTMLElement>(".message-list")!;
  const content = view.container.querySelector<HTMLElement>(".message-content")!;
  return { held, list, content };
}

describe("the greeting's slide", () => {
  it("slides the list over 520 ms with the fixed easing, holding the scroll until it ends (at the latest after 1,120 ms)", () => {
    const { held, list, content } = leaveGreeting();
    expect(content.style.transition).toBe("transform 520ms cubic-bezier(.4,.7,.25,1)");
    expect(list.classList.contains("greeting-sliding")).toBe(true);
    expect(held.mock.calls).toEqual([[true]]);
    act(() => void vi.advanceTimersByTime(1_119));
    expect(list.classList.contains("greeting-sliding")).toBe(true);
    act(() => void vi.advanceTimersByTime(1));
    expect(list.classList.contains("greeting-sliding")).toBe(false);
    expect(content.style.transition).toBe("");
    expect(held.mock.calls).toEqual([[true], [false]]);
  });

  it("ends when the transition reports its end", () => {
    const { list, content } = leaveGreeting();
    act(() => void content.dispatchEvent(new Event("transitionend")));
    expect(list.classList.contains("greeting-sliding")).toBe(false);
  });

  it.each([
    ["a shift under 2 px", () => (greetingTop = 41.5)],
    ["reduced motion", () => (reduced = true)],
  ])("is skipped for %s", (_, setup) => {
    setup();
    const { held, list, content } = leaveGreeting();
    expect(list.classList.contains("greeting-sliding")).toBe(false);
    expect(content.style.transition).toBe("");
    expect(held).not.toHaveBeenCalled();
  });
});

describe("held scroll", () => {
  it("does not scroll while held and catches up on release", () => {
    const el = { scrollTop: 0, scrollHeight: 1000, clientHeight: 200 };
    const c = new ScrollController(el);
    c.hold(true);
    c.contentChanged();
    expect(el.scrollTop).toBe(0);
    c.hold(false);
    expect(el.scrollTop).toBe(800);
  });
});
