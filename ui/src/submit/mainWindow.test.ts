import { afterEach, describe, expect, it } from "vitest";
import { resetMainChatList } from "../chats/mainList";
import { preloadChatStore } from "../chats/preload";
import { flush, installFakeShell, ok } from "../testing/fakeShell";
import { CHATS_FLUSH_EVENT, CHATS_FLUSHED_EVENT, mainWindowChats } from "./mainWindow";

afterEach(() => resetMainChatList());

describe("the exit flush", () => {
  it("answers the shell's flush request only after the pending save reached the store", async () => {
    const shell = installFakeShell();
    shell.on("chat_store_load", ok([]));
    shell.on("session_prune", ok(null));
    shell.on("chat_store_index", ok(null));
    let release: () => void = () => undefined;
    shell.on("chat_store_write", () => new Promise((resolve) => (release = () => resolve(ok(null)))));
    await preloadChatStore();
    const { list } = mainWindowChats();
    list.renameChat(list.activeChatId, "Последняя правка");
    shell.event(CHATS_FLUSH_EVENT, null);
    await flush();
    expect(shell.calls("chat_store_write")).toHaveLength(1);
    expect(shell.emits().filter((e) => e.emit === CHATS_FLUSHED_EVENT)).toHaveLength(0);
    release();
    await flush();
    expect(JSON.parse(shell.calls("chat_store_write")[0].args.content as string).title).toBe("Последняя правка");
    expect(shell.emits().filter((e) => e.emit === CHATS_FLUSHED_EVENT)).toHaveLength(1);
    shell.remove();
  });
});
