import { beforeEach, describe, expect, it } from "vitest";
import {
  computerUseDecision,
  deferComputerUse,
  grantComputerUse,
  isComputerUseGranted,
  isEndpointTrusted,
  permissionMode,
  resetPrefsCache,
  setPermissionMode,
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
