import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { applyLayout, moveAgentCursor } from "./overlay";
import { startOverlay } from "../startup/overlay";
import { languageReady, setLanguagePreference } from "../i18n/language";

beforeEach(() => {
  const html = readFileSync(resolve(__dirname, "../../overlay.html"), "utf8");
  document.body.innerHTML = /<body>([\s\S]*)<\/body>/.exec(html)?.[1] ?? "";
  document.documentElement.removeAttribute("style");
});
afterEach(() => vi.useRealTimers());

describe("the control overlay", () => {
  it("takes the layout into the style variables, with no safe top meaning 0", () => {
    applyLayout({ mainLeft: 1920, mainTop: 0, mainWidth: 1280 });
    const style = document.documentElement.style;
    expect(["--main-left", "--main-top", "--main-width", "--main-safe-top"].map((v) => style.getPropertyValue(v))).toEqual(["1920px", "0px", "1280px", "0px"]);
    applyLayout({ mainLeft: "x" });
    expect(style.getPropertyValue("--main-left")).toBe("1920px");
  });

  it("moves the pointer and restarts the ripple on each click", () => {
    vi.useFakeTimers();
    const ripple = document.getElementById("cursor-ripple")!;
    const removed = vi.spyOn(ripple.classList, "remove");
    moveAgentCursor({ x: 100, y: 50, kind: "move" });
    const pointer = document.getElementById("agent-cursor")!;
    expect([pointer.style.left, pointer.style.top, pointer.classList.contains("visible")]).toEqual(["100px", "50px", true]);
    expect(ripple.classList.contains("pulse")).toBe(false);
    moveAgentCursor({ x: 10, y: 20, kind: "click" });
    moveAgentCursor({ x: 12, y: 22, kind: "click" });
    expect(removed).toHaveBeenCalledTimes(2);
    expect(ripple.classList.contains("pulse")).toBe(true);
    expect(pointer.style.transform).toBe("scale(0.86)");
    vi.advanceTimersByTime(120);
    expect(pointer.style.transform).toBe("scale(1)");
  });

  it("keeps the dot when the language changes", async () => {
    startOverlay();
    const pill = document.querySelector(".status")!;
    setLanguagePreference("en");
    await languageReady();
    expect(pill.querySelector(".dot")).not.toBeNull();
    expect(pill.textContent).toBe("VELORA is using your computer");
    setLanguagePreference("ru");
    expect(pill.textContent).toBe("ВЕЛОРА управляет компьютером");
  });
});
