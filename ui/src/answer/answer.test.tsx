import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AnswerView, loadMarkdown, resetRevealed, revealStep, shouldReveal } from "./AnswerView";

afterEach(() => {
  resetRevealed();
  vi.useRealTimers();
});

describe("answer view", () => {
  it("shows plain paragraphs until the renderer has loaded, then GitHub Markdown without raw HTML and with links opened outside", async () => {
    const text = "| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n\n~~old~~ <b>bold</b><script>x()</script>\n\n[site](https://example.org)";
    const { container } = render(<AnswerView text={text} />);
    expect([...container.querySelectorAll(".answer-plain")].map((p) => p.textContent)).toEqual([
      "| a | b |\n|---|---|\n| 1 | 2 |",
      "- [x] done",
      "~~old~~ <b>bold</b><script>x()</script>",
      "[site](https://example.org)",
    ]);
    expect(container.querySelector("b, script")).toBeNull();
    // A loaded machine may take a while to compile the renderer's module.
    await loadMarkdown();
    await screen.findByRole("table", {}, { timeout: 10_000 });
    expect(container.querySelector("table td")?.textContent).toBe("1");
    expect(container.querySelector("input[type=checkbox]")).not.toBeNull();
    expect(container.querySelector("del")?.textContent).toBe("old");
    expect(container.querySelector("b")).toBeNull();
    expect(container.querySelector("script")).toBeNull();
    const link = screen.getByRole("link", { name: "site" });
    expect(link.getAttribute("target")).toBe("_blank");
    expect(link.getAttribute("rel")).toBe("noopener noreferrer");
  });

  it("copies the Markdown source and returns to idle after 1.6 s; a failing clipboard says so", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(<AnswerView text="**hi**" />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Скопировать" })));
    expect(writeText).toHaveBeenCalledWith("**hi**");
    expect(screen.getByRole("button").textContent).toBe("Скопировано");
    act(() => vi.advanceTimersByTime(1_600));
    expect(screen.getByRole("button").textContent).toBe("Скопировать");
    writeText.mockRejectedValue(new Error("denied"));
    (document as { execCommand?: unknown }).execCommand = () => false;
    await act(async () => fireEvent.click(screen.getByRole("button")));
    expect(screen.getByRole("button").textContent).toBe("Не удалось скопировать");
  });

  it("shows each word of a reveal by its own moment, on the page's own clock", async () => {
    await loadMarkdown();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance", "Date"] });
    const { container } = render(<AnswerView text="одна две три четыре пять" revealKey="t9" arrivedAt={new Date().toISOString()} />);
    await act(async () => undefined);
    const opacity = () => [...container.querySelectorAll<HTMLElement>(".reveal-word")].map((w) => Number(w.style.opacity));
    expect(opacity()).toEqual([0, 0, 0, 0, 0]);
    // Five words, a step of 46 ms and a fade of 380 ms: the first is half in at 190 ms.
    act(() => void vi.advanceTimersByTime(200));
    expect(opacity()[0]).toBeGreaterThanOrEqual(0.5);
    expect(opacity()[4]).toBeLessThan(0.1);
    // Every word's moment and fade are over at 4 × 46 + 380 ms, well before the reveal itself ends.
    act(() => void vi.advanceTimersByTime(4 * 46 + 380 - 200 + 20));
    expect(opacity()).toEqual([1, 1, 1, 1, 1]);
    expect(container.querySelector(".answer-view.revealing")).not.toBeNull();
    act(() => void vi.advanceTimersByTime(1_000));
    expect(container.querySelectorAll(".reveal-word")).toHaveLength(0);
  });

  it("reveals a fresh answer once per key, word by word", async () => {
    await loadMarkdown();
    const now = new Date().toISOString();
    const { container, unmount } = render(<AnswerView text="one two three" revealKey="t1" arrivedAt={now} />);
    await act(async () => undefined);
    expect(container.querySelectorAll(".reveal-word")).toHaveLength(3);
    unmount();
    const again = render(<AnswerView text="one two three" revealKey="t1" arrivedAt={now} />);
    await act(async () => undefined);
    expect(again.container.querySelectorAll(".reveal-word")).toHaveLength(0);
    expect(shouldReveal("t2", Date.now() - 2_500)).toBe(false);
    expect(shouldReveal(null, Date.now())).toBe(false);
    expect([revealStep(10), revealStep(100), revealStep(1000)]).toEqual([46, 15, 6]);
  });
});
