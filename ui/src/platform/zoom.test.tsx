import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguagePreference } from "../i18n/language";
import { installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { ZoomController } from "./ZoomController";
import {
  automaticStep,
  currentZoomFactor,
  parseZoomStep,
  readStoredZoom,
  setStoredZoom,
  stepFrom,
  ZOOM_KEY,
} from "./zoom";

let root: Root | null = null;
let container: HTMLElement;
let shell: FakeShell | null = null;

function setWindow(width: number, height: number) {
  for (const [key, value] of Object.entries({ outerWidth: width, outerHeight: height, innerWidth: width, innerHeight: height })) {
    Object.defineProperty(window, key, { configurable: true, value });
  }
  Object.defineProperty(window.screen, "availWidth", { configurable: true, value: 10000 });
  Object.defineProperty(window.screen, "availHeight", { configurable: true, value: 10000 });
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  setLanguagePreference("ru");
  setWindow(1280, 800);
  document.documentElement.removeAttribute("style");
  document.documentElement.style.zoom = "";
  container = document.createElement("div");
  document.body.appendChild(container);
});
afterEach(() => {
  if (root) act(() => root!.unmount());
  root = null;
  container.remove();
  shell?.remove();
  shell = null;
  vi.useRealTimers();
});

async function mount() {
  root = createRoot(container);
  act(() => root!.render(<ZoomController />));
  await act(() => vi.advanceTimersByTimeAsync(0));
}

const press = (key: string, extra: KeyboardEventInit = { ctrlKey: true }) => {
  const event = new KeyboardEvent("keydown", { key, cancelable: true, ...extra });
  act(() => {
    window.dispatchEvent(event);
  });
  return event;
};
const toast = () => container.querySelector(".interface-zoom-toast");

describe("zoom steps", () => {
  it.each([
    [1700, 930, 1.1],
    [1699, 2000, 1],
    [3200, 1749, 1.25],
    [4000, 3000, 1.5],
    [2300, 1250, 1.25],
    [1280, 800, 1],
  ])("a %sx%s window gets %s", (width, height, step) => {
    expect(automaticStep(width, height)).toBe(step);
  });

  it.each([
    ["1.1000", 1.1],
    [" 2 ", 2],
    ["0.7505", 0.75],
    ["1.3", null],
    ["abc", null],
    ["", null],
    [null, null],
  ])("stored %j reads as %s", (stored, step) => {
    expect(parseZoomStep(stored)).toBe(step);
  });

  it("a throwing storage reads as automatic", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readStoredZoom()).toBeNull();
  });

  it.each([
    [2, 1, 2],
    [0.75, -1, 0.75],
    [1.3, 1, 1.5],
    [1.175, 1, 1.25],
    [1, -1, 0.9],
  ] as const)("from %s by %s gives %s", (current, delta, step) => {
    expect(stepFrom(current, delta)).toBe(step);
  });
});

describe("zoom controller in a plain browser", () => {
  it("starts at the automatic step and applies CSS zoom and the app height", async () => {
    setWindow(1800, 1000);
    await mount();
    expect(currentZoomFactor()).toBe(1.1);
    expect(document.documentElement.style.zoom).toBe("1.1");
    expect(document.documentElement.style.getPropertyValue("--app-height")).toBe(`${1000 / 1.1}px`);
    expect(toast()).toBeNull();
  });

  it("keys step up and down, stop at both ends, store the step and ignore Alt", async () => {
    localStorage.setItem(ZOOM_KEY, "1.75");
    await mount();
    expect(press("=").defaultPrevented).toBe(true);
    expect(currentZoomFactor()).toBe(2);
    press("+");
    expect(currentZoomFactor()).toBe(2);
    expect(localStorage.getItem(ZOOM_KEY)).toBe("2");
    expect(toast()?.textContent).toBe("Масштаб: 200%");
    expect(press("+", { ctrlKey: true, altKey: true }).defaultPrevented).toBe(false);
    expect(press("-", {}).defaultPrevented).toBe(false);
    expect(currentZoomFactor()).toBe(2);
    for (let i = 0; i < 10; i++) press("-", { metaKey: true });
    expect(currentZoomFactor()).toBe(0.75);
    expect(localStorage.getItem(ZOOM_KEY)).toBe("0.75");
    expect(press("a").defaultPrevented).toBe(false);
  });

  it("the toast vanishes 1,400 ms after the last press, not the first", async () => {
    await mount();
    press("=");
    await act(() => vi.advanceTimersByTimeAsync(1000));
    press("=");
    expect(toast()?.textContent).toBe("Масштаб: 125%");
    await act(() => vi.advanceTimersByTimeAsync(1399));
    expect(toast()).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(toast()).toBeNull();
    const status = () => container.querySelector('[role="status"][aria-live="polite"]');
    press("-");
    expect(status()).not.toBeNull();
  });

  it("Ctrl+0 returns to automatic and shows the automatic toast even when unchanged", async () => {
    setWindow(1800, 1000);
    localStorage.setItem(ZOOM_KEY, "1.1");
    await mount();
    press("0");
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(localStorage.getItem(ZOOM_KEY)).toBeNull();
    expect(currentZoomFactor()).toBe(1.1);
    expect(toast()?.textContent).toBe("Автомасштаб: 110%");
  });

  it("follows the settings screen's event without a toast", async () => {
    await mount();
    act(() => setStoredZoom(1.5));
    expect(localStorage.getItem(ZOOM_KEY)).toBe("1.5");
    expect(currentZoomFactor()).toBe(1.5);
    act(() => setStoredZoom(null));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(currentZoomFactor()).toBe(1);
    expect(toast()).toBeNull();
  });

  it("recomputes the automatic step 120 ms after the last resize, and never in manual mode", async () => {
    await mount();
    setWindow(2400, 1300);
    act(() => window.dispatchEvent(new Event("resize")));
    expect(document.documentElement.style.getPropertyValue("--app-height")).toBe("1300px");
    await act(() => vi.advanceTimersByTimeAsync(100));
    act(() => window.dispatchEvent(new Event("resize")));
    await act(() => vi.advanceTimersByTimeAsync(119));
    expect(currentZoomFactor()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(currentZoomFactor()).toBe(1.25);
    expect(toast()).toBeNull();
    press("-");
    setWindow(4000, 3000);
    act(() => window.dispatchEvent(new Event("resize")));
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(currentZoomFactor()).toBe(1.1);
  });
});

describe("zoom controller inside the shell", () => {
  it("reads the window's logical size and sets the web view's zoom", async () => {
    shell = installFakeShell();
    shell.on("plugin:window|outer_size", ok({ width: 3600, height: 2000 }));
    shell.on("plugin:window|scale_factor", ok(1.5));
    shell.on("plugin:webview|set_webview_zoom", ok(null));
    await mount();
    await act(() => vi.advanceTimersByTimeAsync(0));
    // 3600x2000 physical at scale 1.5 is 2400x1333 logical.
    expect(currentZoomFactor()).toBe(1.25);
    expect(shell.calls("plugin:webview|set_webview_zoom").map((c) => c.args.value)).toEqual([1, 1.25]);
    expect(document.documentElement.style.zoom || "").toBe("");
    press("=");
    expect(shell.calls("plugin:webview|set_webview_zoom").at(-1)!.args.value).toBe(1.5);
  });

  it("a failing size read keeps the current step and says so in the console", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell = installFakeShell();
    shell.on("plugin:window|outer_size", { ok: false, value: "no window" });
    shell.on("plugin:window|scale_factor", ok(1));
    shell.on("plugin:webview|set_webview_zoom", { ok: false, value: "no view" });
    await mount();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(currentZoomFactor()).toBe(1);
    expect(error.mock.calls.map((c) => c[0])).toEqual(
      expect.arrayContaining(["Не удалось определить размер окна для автомасштаба", "Не удалось применить масштаб интерфейса"]),
    );
  });
});
