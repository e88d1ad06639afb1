import { beforeEach, describe, expect, it } from "vitest";
import {
  computerUseDecision,
  deferComputerUse,
  grantComputerUse,
  isComputerUseGranted,
  isEndpointTrusted,
  keepStarterWorkspace,
  permissionMode,
  resetPrefsCache,
  setPermissionMode,
  starterWorkspace,
  trustEndpoint,
} from "./prefs";

beforeEach(() => {
  localStorage.clear();
  resetPrefsCache();
});

describe("page preferences", () => {
  it("deferring after granting takes the consent back", () => {
    grantComputerUse();
    expect([computerUseDecision(), isComputerUseGranted()]).toEqual(["granted", true]);
    deferComputerUse();
    expect([computerUseDecision(), isComputerUseGranted()]).toEqual(["deferred", false]);
    expect(localStorage.getItem("velora-computer-consent")).toBeNull();
  });

  it("an unknown stored mode reads as the default, and the default is not stored", () => {
    localStorage.setItem("velora-permission-mode", "partial");
    expect(permissionMode()).toBe("consequence");
    setPermissionMode("full");
    expect(localStorage.getItem("velora-permission-mode")).toBe("full");
    setPermissionMode("consequence");
    expect(localStorage.getItem("velora-permission-mode")).toBeNull();
  });

  it("trusted endpoints compare normalised; an unreadable list is removed", () => {
    localStorage.setItem("velora-trusted-model-endpoints", "{bad");
    expect(isEndpointTrusted("https://x")).toBe(false);
    expect(localStorage.getItem("velora-trusted-model-endpoints")).toBeNull();
    trustEndpoint(" HTTPS://Models.Example/v1// ");
    trustEndpoint("https://models.example/v1");
    expect(isEndpointTrusted("https://models.example/v1")).toBe(true);
    expect(JSON.parse(localStorage.getItem("velora-trusted-model-endpoints")!)).toEqual(["https://models.example/v1"]);
  });
});

describe("the starter workspace's path between starts", () => {
  // An earlier build kept the bare path as text; this one keeps the shown form with its mark.
  it.each([
    ["an earlier build's UTF-8 name", "/home/юля/velora", "/home/юля/velora"],
    ["an earlier build's name literally holding \\xE9", "/home/a\\xE9/velora", "/home/a\\x5CxE9/velora"],
    ["an earlier build's name with the byte 0xE9, as U+FFFD", "/home/a\ufffd/velora", "/home/a\ufffd/velora"],
    ["an earlier build's ordinary name", "/home/u/velora", "/home/u/velora"],
    ["this build's byte-named home", JSON.stringify({ path: "/home/a\\xE9/velora", nameForm: "shown" }), "/home/a\\xE9/velora"],
    ["a record of a form this build does not know", JSON.stringify({ path: "/home/a/velora", nameForm: "bytes" }), null],
  ])("%s reads as %j", (_kind, stored, path) => {
    localStorage.setItem("velora-starter-workspace", stored);
    expect(starterWorkspace()).toBe(path);
  });

  it("is kept with its mark and read back as it was given", () => {
    keepStarterWorkspace("/home/a\\xE9/velora");
    expect(JSON.parse(localStorage.getItem("velora-starter-workspace")!)).toEqual({ path: "/home/a\\xE9/velora", nameForm: "shown" });
    expect(starterWorkspace()).toBe("/home/a\\xE9/velora");
    localStorage.clear();
    expect(starterWorkspace()).toBeNull();
  });
});
