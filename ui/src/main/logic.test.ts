import { beforeEach, describe, expect, it } from "vitest";
import { browserLimits, clamp, parseStoredWidth, readSidebarChoice, sidebarCollapsed, sidebarLimits, SIDEBAR_KEY } from "./layout";
import { shortcutDecision, shortcutFor, shortcutLabel, type KeyLike } from "./shortcuts";
import { chooseScreen } from "./screens";

beforeEach(() => localStorage.clear());

describe("stored widths and the chat list", () => {
  it.each([
    ["179", null],
    ["4001", null],
    ["abc", null],
    ["", null],
    [null, null],
    ["Infinity", null],
    ["180", 180],
    ["250.6", 251],
    ["4000", 4000],
  ])("%s reads as %s", (stored, width) => {
    expect(parseStoredWidth(stored)).toBe(width);
  });

  it("collapses by the stored choice, else below two chats; junk counts as no choice", () => {
    expect(sidebarCollapsed(null, 1)).toBe(true);
    expect(sidebarCollapsed(null, 2)).toBe(false);
    expect(sidebarCollapsed("open", 0)).toBe(false);
    expect(sidebarCollapsed("collapsed", 5)).toBe(true);
    localStorage.setItem(SIDEBAR_KEY, "wide");
    expect(readSidebarChoice()).toBeNull();
  });

  it("keeps panes inside their limits, the minimum winning a narrow window", () => {
    expect(sidebarLimits(1400, false)).toEqual({ min: 180, max: 420 });
    expect(sidebarLimits(900, true)).toEqual({ min: 180, max: 220 });
    expect(sidebarLimits(500, true)).toEqual({ min: 180, max: 180 });
    expect(browserLimits(1400, true, 400)).toEqual({ min: 320, max: 1352 });
    expect(browserLimits(1400, false, 400)).toEqual({ min: 320, max: 640 });
    expect(clamp(100, sidebarLimits(1400, false))).toBe(180);
    expect(clamp(500, sidebarLimits(1400, false))).toBe(420);
  });
});

describe("shortcuts", () => {
  const key = (over: Partial<KeyLike>): KeyLike => ({ key: "", metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, ...over });
  it.each<[string, Partial<KeyLike>, boolean, string | null]>([
    ["Ctrl+K", { ctrlKey: true, key: "k", code: "KeyK" }, false, "search"],
    ["Ctrl+K in the Russian layout", { ctrlKey: true, key: "л", code: "KeyK" }, false, "search"],
    ["Ctrl+л without a code", { ctrlKey: true, key: "л" }, false, "search"],
    ["Ctrl+т", { ctrlKey: true, key: "т" }, false, "new_task"],
    ["Ctrl+Shift+K", { ctrlKey: true, shiftKey: true, key: "K", code: "KeyK" }, false, null],
    ["Ctrl+Meta+K", { ctrlKey: true, metaKey: true, key: "k", code: "KeyK" }, false, null],
    ["Meta+K off macOS", { metaKey: true, key: "k", code: "KeyK" }, false, null],
    ["Ctrl+[ off macOS", { ctrlKey: true, key: "[", code: "BracketLeft" }, false, null],
    ["Alt+Left", { altKey: true, key: "ArrowLeft", code: "ArrowLeft" }, false, "back"],
    ["Alt+Shift+Right", { altKey: true, shiftKey: true, key: "ArrowRight" }, false, null],
    ["Cmd+х on macOS", { metaKey: true, key: "х" }, true, "back"],
    ["Cmd+] on macOS", { metaKey: true, key: "]", code: "BracketRight" }, true, "forward"],
    ["composing", { ctrlKey: true, key: "k", code: "KeyK", isComposing: true }, false, null],
  ])("%s", (_, over, mac, action) => {
    expect(shortcutFor(key(over), mac)).toBe(action);
  });

  it("labels for this system", () => {
    expect(shortcutLabel("search", false)).toBe("Ctrl+K");
    expect(shortcutLabel("back", false)).toBe("Alt+←");
    expect(shortcutLabel("new_task", true)).toBe("⌘N");
  });

  it.each([
    ["settings open: nothing", "search", { rootDialogOpen: true, searchOpen: false, openModals: 1 }, false, null],
    ["search open: Ctrl+K closes it", "search", { rootDialogOpen: false, searchOpen: true, openModals: 1 }, true, "search"],
    ["search open: Ctrl+N does nothing", "new_task", { rootDialogOpen: false, searchOpen: true, openModals: 1 }, true, null],
    ["a modal over the search", "search", { rootDialogOpen: false, searchOpen: true, openModals: 2 }, false, null],
    ["a modal of its own", "new_task", { rootDialogOpen: false, searchOpen: false, openModals: 1 }, false, null],
    ["nothing open", "new_task", { rootDialogOpen: false, searchOpen: false, openModals: 0 }, true, "new_task"],
  ] as const)("%s", (_, action, ctx, handle, run) => {
    expect(shortcutDecision(action, ctx)).toEqual({ handle, run });
  });
});

describe("the screen table", () => {
  const legal = { accepted: true, previously_accepted: true, terms_version: null, privacy_version: null };
  const session = (over: Record<string, unknown>) => ({
    phase: "signed_in" as const,
    signedOutReason: null,
    legal,
    meUnavailable: false,
    session: { user: { is_guest: true } },
    ...over,
  });
  it.each([
    ["loading", { phase: "loading" }, {}, "boot"],
    ["signed out", { phase: "signed_out", signedOutReason: "guest_disabled" }, {}, "signin"],
    ["offline", { phase: "signed_out", signedOutReason: "offline" }, {}, "workspace"],
    ["terms unknown", { legal: null }, {}, "boot"],
    ["terms unavailable", { legal: null, meUnavailable: true }, {}, "me_unavailable"],
    ["first run", {}, { frame: "intro" }, "first_run"],
    ["guest upgrade", {}, { guestIntentPending: true }, "guest_upgrade"],
    ["no chat yet", {}, { hasActiveChat: false }, "boot"],
    ["workspace", {}, {}, "workspace"],
  ] as const)("%s", (_, over, extra, kind) => {
    const screen = chooseScreen({
      session: session(over) as never,
      frame: null,
      guestIntentPending: false,
      hasActiveChat: true,
      ...extra,
    });
    expect(screen.kind).toBe(kind);
  });
});
