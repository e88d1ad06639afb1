import { afterEach, describe, expect, it } from "vitest";
import { isCloudProfile, runProfile } from "./profile";
import { currentWindowLabel } from "../ipc/window";

afterEach(() => {
  delete window.__VELORA_PROFILE__;
});

describe("run profile", () => {
  it.each([
    ["cloud", "cloud"],
    ["Cloud", "desktop"],
    ["desktop", "desktop"],
    [undefined, "desktop"],
    [1, "desktop"],
  ])("__VELORA_PROFILE__ = %j is the %s profile", (value, expected) => {
    if (value !== undefined) window.__VELORA_PROFILE__ = value;
    expect(runProfile()).toBe(expected);
    expect(isCloudProfile()).toBe(expected === "cloud");
  });
});

describe("window label of a page", () => {
  it.each([
    ["/", "main"],
    ["/index.html", "main"],
    ["/panel.html", "floating-panel"],
    ["/panel", "floating-panel"],
    ["/panel-menu.html", "panel-menu"],
    ["/overlay.html/", "control-overlay"],
    ["/some/route", "main"],
  ])("%s belongs to %s", (path, label) => {
    expect(currentWindowLabel(path)).toBe(label);
  });
});
