import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  ACCOUNT_OFFER_KEY,
  clipAbout,
  dueFirstRunFrame,
  firstRunDue,
  markOnboarding,
  ONBOARDING_KEY,
  PROFILE_KEY,
  laterTaskContext,
  profileContext,
  readComputerUseDecision,
  readProfile,
  saveProfile,
  storeComputerUseDecision,
  takeAccountOffer,
} from "./store";

beforeEach(() => localStorage.clear());

describe("the profile", () => {
  it("clips to 300 characters with an ellipsis after collapsing blanks", () => {
    expect(clipAbout("  веду \n\t закупки  ")).toBe("веду закупки");
    const long = clipAbout("я".repeat(500));
    expect(long).toBe("я".repeat(300) + "…");
    expect(saveProfile("б".repeat(500), new Date(0)).about).toHaveLength(301);
    expect(JSON.parse(localStorage.getItem(PROFILE_KEY)!)).toEqual({ about: "б".repeat(300) + "…", createdAt: "1970-01-01T00:00:00.000Z" });
  });

  it.each<[string, string | null, string | null]>([
    ["the older form", JSON.stringify({ occupation: "бухгалтер", focus: ["отчёты", "сверки"] }), "бухгалтер; чаще всего отнимает время: отчёты, сверки"],
    ["the older form without focus", JSON.stringify({ occupation: "юрист", focus: "x" }), "юрист"],
    ["the current form", JSON.stringify({ about: " веду  закупки ", createdAt: "2026-01-01" }), "веду закупки"],
    ["junk text", "{oops", null],
    ["a number", "42", null],
    ["about of the wrong type", JSON.stringify({ about: 7 }), null],
    ["an empty about", JSON.stringify({ about: "   " }), null],
    ["nothing", null, null],
  ])("reads %s", (_, stored, about) => {
    if (stored !== null) localStorage.setItem(PROFILE_KEY, stored);
    expect(readProfile(() => new Date(5))?.about ?? null).toBe(about);
  });

  it("renders as three lines of user context, none without a profile", () => {
    expect(profileContext({ about: "бухгалтер", createdAt: "" })!.split("\n")).toEqual([
      "О пользователе — его слова при первом знакомстве (это фон, а не часть задачи):",
      "«бухгалтер»",
      "Учитывай этот контекст в предложениях и формулировках, но не выдумывай фактов о пользователе сверх сказанного.",
    ]);
    expect(profileContext(null)).toBeNull();
  });

  // The memory store holds the profile as an entry: the model must not get the same words twice.
  it.each([
    ["no memory store: the profile", "бухгалтер", null, true],
    ["memory on: the entry only", "бухгалтер", { enabled: true }, false],
    ["memory switched off by the user: nothing", "бухгалтер", { enabled: false }, false],
    ["memory on, but the words cannot be an entry: the profile", "мой пароль от почты qwerty123", { enabled: true }, true],
    ["no profile: nothing", null, { enabled: true }, false],
  ])("a later task's context with %s", (_, about, memory, given) => {
    const profile = about === null ? null : { about, createdAt: "" };
    expect(laterTaskContext(profile, memory)).toBe(given ? profileContext(profile) : null);
  });
});

describe("first run", () => {
  const legal = (accepted: boolean, previously: boolean) => ({ accepted, previously_accepted: previously });
  const base = { cloud: false, signedIn: true, legal: legal(false, false), acceptedHereWithoutDecision: false, decision: null };
  it.each([
    ["never accepted: intro", {}, "intro"],
    ["a new revision: the dialog, not a frame", { legal: legal(false, true) }, null],
    ["terms unknown", { legal: null }, null],
    ["cloud profile", { cloud: true }, null],
    ["accepted here, no decision: access", { legal: legal(true, true), acceptedHereWithoutDecision: true }, "access"],
    ["accepted here, then deferred", { legal: legal(true, true), acceptedHereWithoutDecision: true, decision: "deferred" }, null],
    ["accepted earlier", { legal: legal(true, true) }, null],
  ] as const)("%s", (_, over, frame) => {
    expect(dueFirstRunFrame({ ...base, ...over })).toBe(frame);
  });

  it("starts the first conversation only for a fresh page with empty chats", () => {
    expect(firstRunDue({ cloud: false, chatsHaveMessages: false })).toBe(true);
    expect(firstRunDue({ cloud: false, chatsHaveMessages: true })).toBe(false);
    expect(firstRunDue({ cloud: true, chatsHaveMessages: false })).toBe(false);
    localStorage.setItem(ONBOARDING_KEY, "whatever");
    expect(firstRunDue({ cloud: false, chatsHaveMessages: false })).toBe(false);
    markOnboarding("skipped");
    expect(localStorage.getItem(ONBOARDING_KEY)).toBe("skipped");
  });

  it("stores the computer-use decision in both keys", () => {
    expect(readComputerUseDecision()).toBeNull();
    storeComputerUseDecision("granted");
    expect(readComputerUseDecision()).toBe("granted");
    storeComputerUseDecision("deferred");
    expect(localStorage.getItem("velora-computer-consent")).toBeNull();
    expect(readComputerUseDecision()).toBe("deferred");
  });
});

describe("the guest offer", () => {
  it("is shown once, and never when storage cannot keep the mark", () => {
    expect(takeAccountOffer(new Date(0))).toBe(true);
    expect(localStorage.getItem(ACCOUNT_OFFER_KEY)).toBe("1970-01-01T00:00:00.000Z");
    expect(takeAccountOffer()).toBe(false);
    localStorage.clear();
    const spy = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    expect(takeAccountOffer()).toBe(false);
    spy.mockRestore();
  });
});
