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
    await expect(preloadChatStore()).resolves.toEqual({ diskStore: false, chats: [], setAside: 0 });
  });

  it("keeps the chats that parse as objects with a text id", async () => {
    shell = installFakeShell();
    shell.on(
      "chat_store_load",
      ok([JSON.stringify({ id: "a", title: "A" }), "{broken", JSON.stringify({ id: 5 }), JSON.stringify([1]), 7]),
    );
    const result = await preloadChatStore();
    // Every chat that could not be used is counted as set aside: the next index moves its file away.
    expect(result).toEqual({ diskStore: true, chats: [{ id: "a", title: "A" }], setAside: 4 });
    expect(preloadedChats()).toBe(result);
  });

  it("asks the shell which chats it set aside and counts them with the damaged ones", async () => {
    shell = installFakeShell();
    shell.on("chat_store_load", ok({ chats: [JSON.stringify({ id: "a" }), "{broken"], setAside: ["x", "y"] }));
    await expect(preloadChatStore()).resolves.toEqual({ diskStore: true, chats: [{ id: "a" }], setAside: 3 });
    expect(shell.calls("chat_store_load")[0].args).toEqual({ withSetAside: true, first: 100 });
    shell.on("chat_store_load", ok({ chats: null, setAside: ["x"] }));
    await expect(preloadChatStore()).resolves.toEqual({ diskStore: true, chats: [], setAside: 1 });
    // The start reads the newest chats; the ids of the older ones come beside them.
    shell.on("chat_store_load", ok({ chats: [JSON.stringify({ id: "new" })], setAside: [], rest: ["older", 5, "oldest"] }));
    await expect(preloadChatStore()).resolves.toEqual({ diskStore: true, chats: [{ id: "new" }], setAside: 0, rest: ["older", "oldest"] });
  });

  it("a missing answer is an empty store that is on; a failure leaves it off", async () => {
    shell = installFakeShell();
    shell.on("chat_store_load", ok(null));
    await expect(preloadChatStore()).resolves.toEqual({ diskStore: true, chats: [], setAside: 0 });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.on("chat_store_load", fail("io"));
    await expect(preloadChatStore()).resolves.toEqual({ diskStore: false, chats: [], setAside: 0 });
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
    await expect(preload).resolves.toEqual({ diskStore: false, chats: [], setAside: 0 });
    shell.answer(shell.calls("chat_store_load")[0].id, true, [JSON.stringify({ id: "late" })]);
    await vi.advanceTimersByTimeAsync(0);
    expect(preloadedChats()).toEqual({ diskStore: false, chats: [], setAside: 0 });
  });
});
