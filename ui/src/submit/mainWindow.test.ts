import { afterEach, describe, expect, it, vi } from "vitest";
import { resetMainChatList } from "../chats/mainList";
import { preloadChatStore } from "../chats/preload";
import { flush, installFakeShell, ok } from "../testing/fakeShell";
import { resetSubmitInputs, setSubmitInputs } from "./inputs";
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

describe("the task code, loaded after the first screen", () => {
  it("a task sent before it arrives waits for it and is then handled as usual; the queue reads empty until then", async () => {
    const shell = installFakeShell();
    for (const cmd of ["chat_store_write", "chat_store_index", "session_prune", "session_delete"]) shell.on(cmd, ok(null));
    shell.on("chat_store_load", ok([]));
    await preloadChatStore();
    const { list, queue, submitter } = mainWindowChats();
    const changes = vi.fn();
    const stop = queue.subscribe(changes);
    expect(queue.getState().runningTasks.size).toBe(0);
    expect(queue.getState().permissions.size).toBe(0);
    setSubmitInputs({ session: { signedIn: () => false } });
    const chatId = list.activeChatId;
    await expect(submitter.submit({ text: "привет", chat: chatId })).resolves.toEqual({ status: "accepted", chatId });
    expect(list.getChat(chatId)!.messages.map((m) => m.content)).toEqual(["привет", "Режим разработчика: модель не настроена"]);
    // The screens following the queue hear of its arrival.
    expect(changes).toHaveBeenCalled();
    stop();
    resetSubmitInputs();
    shell.remove();
  });
});
