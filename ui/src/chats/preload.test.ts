import { afterEach, describe, expect, it, vi } from "vitest";
import { fail, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { preloadChatStore, preloadedChats } from "./preload";

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.remove();
  shell = null;
  vi.useRealTimers();
});

describe("chat store preload", () => {
  it("reads nothing outside the shell and leaves the disk store off", async () => {
    await expect(preloadChatStore()).resolves.toEqual({ diskStore: false, chats: [] });
  });

  it("keeps the chats that parse as objects with a text id", async () => {
    shell = installFakeShell();
    shell.on(
      "chat_store_load",
      ok([JSON.stringify({ id: "a", title: "A" }), "{broken", JSON.stringify({ id: 5 }), JSON.stringify([1]), 7]),
    );
    const result = await preloadChatStore();
    expect(result).toEqual({ diskStore: true, chats: [{ id: "a", title: "A" }] });
    expect(preloadedChats()).toBe(result);
  });

  it("a missing answer is an empty store that is on; a failure leaves it off", async () => {
    shell = installFakeShell();
    shell.on("chat_store_load", ok(null));
    await expect(preloadChatStore()).resolves.toEqual({ diskStore: true, chats: [] });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.on("chat_store_load", fail("io"));
    await expect(preloadChatStore()).resolves.toEqual({ diskStore: false, chats: [] });
    expect(error).toHaveBeenCalledWith("Chat history could not be read from disk", "io");
  });

  it("gives up after 3 s and ignores a late answer for the whole run", async () => {
    vi.useFakeTimers();
    shell = installFakeShell();
    shell.on("chat_store_load", "pending");
    const preload = preloadChatStore();
    await vi.advanceTimersByTimeAsync(2999);
    let settled = false;
    void preload.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(preload).resolves.toEqual({ diskStore: false, chats: [] });
    shell.answer(shell.calls("chat_store_load")[0].id, true, [JSON.stringify({ id: "late" })]);
    await vi.advanceTimersByTimeAsync(0);
    expect(preloadedChats()).toEqual({ diskStore: false, chats: [] });
  });
});
