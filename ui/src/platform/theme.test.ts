import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeShell, type FakeShell } from "../testing/fakeShell";
import { applyTheme, followTheme, readStoredTheme, setTheme } from "./theme";

let shell: FakeShell | null = null;
beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});
afterEach(() => {
  shell?.remove();
  shell = null;
});

describe("theme", () => {
  it.each([
    ["dark", "dark"],
    ["light", "light"],
    ["blue", "system"],
    [null, "system"],
  ])("stored %s reads as %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem("velora-theme", stored);
    expect(readStoredTheme()).toBe(expected);
  });

  it("a storage that throws reads as system", () => {
    const getItem = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readStoredTheme()).toBe("system");
    getItem.mockRestore();
  });

  it("applies as the root's data-theme, absent for system", () => {
    applyTheme("light");
    expect(document.documentElement.dataset.theme).toBe("light");
    applyTheme("system");
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
  });

  it("the main window's choice is stored, applied and reaches an open panel without storing there", async () => {
    shell = installFakeShell();
    localStorage.setItem("velora-theme", "light");
    const stop = followTheme();
    await flush();
    expect(document.documentElement.dataset.theme).toBe("light");

    setTheme("system");
    expect(localStorage.getItem("velora-theme")).toBeNull();
    expect(shell.emits().map((e) => [e.emit, e.payload])).toEqual([["velora://theme-changed", "system"]]);

    shell.event("velora://theme-changed", "dark");
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(localStorage.getItem("velora-theme")).toBeNull();
    stop();
    shell.event("velora://theme-changed", "light");
    expect(document.documentElement.dataset.theme).toBe("dark");
  });
});
