import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { HeldCard, RECORDED_MS } from "./SectionFrame";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

it("keeps the recorded card while the pointer is on it, and lets it go ten seconds after", () => {
  vi.useFakeTimers();
  const gone = vi.fn();
  render(
    <HeldCard id="t1" onGone={gone}>
      <button type="button">Отменить запись</button>
    </HeldCard>,
  );
  const card = screen.getByRole("status");
  act(() => void vi.advanceTimersByTime(RECORDED_MS - 100));
  fireEvent.mouseEnter(card);
  act(() => void vi.advanceTimersByTime(60_000));
  expect(gone).not.toHaveBeenCalled();
  fireEvent.mouseLeave(card);
  act(() => void vi.advanceTimersByTime(RECORDED_MS - 1));
  expect(gone).not.toHaveBeenCalled();
  act(() => void vi.advanceTimersByTime(1));
  expect(gone).toHaveBeenCalledTimes(1);
});
