import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DragTracker, SizeReporter } from "./windowBehaviour";

describe("SizeReporter", () => {
  it("reports at most once per frame, rounded up, and nothing for a zero box", () => {
    const frames: (() => void)[] = [];
    const reports: [number, number][] = [];
    let box = { offsetWidth: 0, offsetHeight: 40 };
    const r = new SizeReporter(() => box, (w, h) => reports.push([w, h]), (fn) => frames.push(fn), (id) => (frames[id - 1] = () => undefined));
    r.changed();
    frames.splice(0).forEach((f) => f());
    expect(reports).toEqual([]);
    box = { offsetWidth: 200.2, offsetHeight: 48 };
    for (let i = 0; i < 20; i++) r.changed();
    frames.splice(0).forEach((f) => f());
    expect(reports).toEqual([[201, 48]]);
  });
});

describe("DragTracker", () => {
  let hooks: { onDoubleClick: ReturnType<typeof vi.fn>; onPress: ReturnType<typeof vi.fn>; startDrag: ReturnType<typeof vi.fn>; dragDone: ReturnType<typeof vi.fn> };
  let t: DragTracker;
  const body = document.createElement("div");
  const button = document.createElement("button");
  const noDrag = document.createElement("div");
  noDrag.setAttribute("data-no-drag", "");
  const inner = document.createElement("span");
  noDrag.appendChild(inner);
  const press = (x: number, y: number, target: Element = body, button = 0) => ({ button, screenX: x, screenY: y, target });
  beforeEach(() => {
    vi.useFakeTimers();
    hooks = { onDoubleClick: vi.fn(), onPress: vi.fn(), startDrag: vi.fn(), dragDone: vi.fn() };
    t = new DragTracker(hooks);
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    [399, 6, true],
    [400, 0, false],
    [100, 6.1, false],
    [100, 0, true],
  ])("a second press after %i ms at %f px is a double click: %s", (ms, dist, expected) => {
    t.down(press(10, 10), 1_000);
    t.down(press(10 + dist, 10), 1_000 + ms);
    expect(hooks.onDoubleClick).toHaveBeenCalledTimes(expected ? 1 : 0);
  });

  it.each([
    [4, false],
    [4.01, true],
  ])("a move of %f px starts the drag: %s", (dist, expected) => {
    t.down(press(0, 0), 0);
    t.move({ screenX: dist, screenY: 0 });
    expect(hooks.startDrag).toHaveBeenCalledTimes(expected ? 1 : 0);
  });

  it("never drags from controls or marked areas, nor with other buttons", () => {
    for (const target of [button, inner]) {
      t.down(press(0, 0, target), 0);
      t.move({ screenX: 50, screenY: 0 });
    }
    t.down(press(0, 0, body, 2), 5_000);
    t.move({ screenX: 50, screenY: 0 });
    expect(hooks.startDrag).not.toHaveBeenCalled();
  });

  it("ends the drag 400 ms after the last move notification", () => {
    t.down(press(0, 0), 0);
    t.move({ screenX: 20, screenY: 0 });
    t.moved();
    vi.advanceTimersByTime(399);
    t.moved();
    vi.advanceTimersByTime(399);
    expect(hooks.dragDone).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(hooks.dragDone).toHaveBeenCalledTimes(1);
    expect(t.dragging).toBe(false);
  });
});
