import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";

const tracked = vi.hoisted(() => [] as Array<[string, unknown]>);
vi.mock("../errors/telemetry", () => ({ trackEvent: (name: string, props: unknown) => tracked.push([name, props]) }));

import {
  actionAllowed,
  cachedConnections,
  classifyFailure,
  connect,
  ConnectFailure,
  connectWithCode,
  failureMessage,
  listConnections,
  offeredProviders,
  reloadConnections,
  removeConnection,
  resetConnectionsCache,
  setDefaultConnection,
  splitPastedCode,
  statusLine,
} from "./client";

let shell: FakeShell;
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
  resetConnectionsCache();
  tracked.length = 0;
  shell.on("oauth_begin", ok({ state: "s1" }));
  shell.on("oauth_complete", (args) => ok({ id: "c1", account: "me@ya.ru", args }));
  shell.on("connections_list", ok([{ id: "c1", account: "me@ya.ru" }]));
});

afterEach(() => {
  shell.remove();
  vi.useRealTimers();
});

describe("configuration gates", () => {
  it("offers every provider unless switched off, and allows actions unless switched off", () => {
    expect(offeredProviders(undefined).map((p) => p.id)).toEqual(["yandex", "mailru", "imap"]);
    const integrations = { providers: { mailru: { enabled: false }, imap: { enabled: true } }, actions: { "yandex.send": false } };
    expect(offeredProviders(integrations).map((p) => p.id)).toEqual(["yandex", "imap"]);
    expect(actionAllowed(integrations, "yandex", "send")).toBe(false);
    expect(actionAllowed(integrations, "yandex", "read")).toBe(true);
  });
});

describe("OAuth connect", () => {
  it("finds a callback that arrived before the wait with the first pending read", async () => {
    shell.on("oauth_pending_callback", ok("velora://oauth?code=K&state=s1"));
    const stages: string[] = [];
    const result = await connect("yandex", (s) => stages.push(s));
    expect(stages).toEqual(["opening", "waiting", "connecting", "connected"]);
    expect(shell.calls("oauth_pending_callback")).toHaveLength(1);
    expect(shell.calls("oauth_complete")[0].args).toEqual({ code: "K", state: "s1" });
    expect(result).toMatchObject({ id: "c1" });
    expect(shell.calls("connections_list")).toHaveLength(1);
  });

  it("ignores a callback with another state and finishes on the event of its own", async () => {
    const pending = ["velora://oauth?code=X&state=other", null, null];
    shell.on("oauth_pending_callback", () => ok(pending.shift() ?? null));
    const done = connect("yandex");
    await flush();
    await vi.advanceTimersByTimeAsync(1000);
    shell.event("oauth-callback", "velora://oauth?code=Z&state=zzz");
    await vi.advanceTimersByTimeAsync(1000);
    expect(shell.calls("oauth_complete")).toHaveLength(0);
    shell.event("oauth-callback", "velora://oauth?code=Y&state=s1");
    await done;
    expect(shell.calls("oauth_complete")[0].args).toEqual({ code: "Y", state: "s1" });
  });

  it("gives up after 600 s with the no-callback failure, recorded; an aborted attempt is not recorded", async () => {
    shell.on("oauth_pending_callback", ok(null));
    const done = connect("yandex").catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(600_000);
    const error = await done;
    expect(error).toBeInstanceOf(ConnectFailure);
    expect((error as ConnectFailure).kind).toBe("no_callback");
    expect(tracked).toEqual([["connection_failed", { provider: "yandex", stage: "attempt", error_type: "no_callback" }]]);

    const abort = new AbortController();
    const aborted = connect("yandex", undefined, abort.signal).catch((e: unknown) => e);
    await flush();
    abort.abort();
    await vi.advanceTimersByTimeAsync(1000);
    expect(await aborted).toBeInstanceOf(ConnectFailure);
    expect(tracked).toHaveLength(1);
  });

  it.each([
    ["a browser opened the consent page", { state: "s1", authorize_url: "https://oauth.example.test/a?state=s1", opened: true }, true],
    ["no browser opened it", { state: "s1", authorize_url: "https://oauth.example.test/a?state=s1", opened: false }, false],
    ["an answer without the flag", { state: "s1", authorize_url: "https://oauth.example.test/a?state=s1" }, true],
  ])("tells the waiting stage its link when %s, and a cancel ends the wait at once", async (_what, begun, opened) => {
    shell.on("oauth_begin", ok(begun));
    shell.on("oauth_pending_callback", ok(null));
    const stages: Array<[string, unknown]> = [];
    const abort = new AbortController();
    const done = connect("yandex", (s, consent) => stages.push([s, consent]), abort.signal).catch((e: unknown) => e);
    await flush();
    expect(stages).toEqual([
      ["opening", undefined],
      ["waiting", { url: "https://oauth.example.test/a?state=s1", browserOpened: opened }],
    ]);
    abort.abort();
    expect(await done).toBeInstanceOf(ConnectFailure);
    expect(tracked).toHaveLength(0);
  });

  it.each([
    ["velora://oauth?state=s1&error=access_denied", "provider_denied", "Доступ к ящику не разрешён."],
    ["velora://oauth?state=s1&error=server_error", "provider_refused", "Почтовый сервис отказал в подключении."],
    ["velora://oauth?state=s1", "no_code", "Почтовый сервис не передал код подключения."],
  ])("a return link %s without a code fails as %s", async (url, kind, text) => {
    shell.on("oauth_pending_callback", ok(url));
    const error = (await connect("yandex").catch((e: unknown) => e)) as ConnectFailure;
    expect([error.kind, error.userText]).toEqual([kind, text]);
    expect(shell.calls("oauth_complete")).toHaveLength(0);
  });
});

describe("connect by a pasted code", () => {
  it.each(["abc", ".abc", "abc.", "  .  ", ""])("refuses %j as not a code", async (text) => {
    expect(splitPastedCode(text)).toBeNull();
    const error = (await connectWithCode(text).catch((e: unknown) => e)) as ConnectFailure;
    expect(error.kind).toBe("not_a_code");
    expect(tracked.at(-1)).toEqual(["connection_failed", { provider: "unknown", stage: "attempt", error_type: "not_a_code" }]);
  });

  it("splits at the first dot and completes", async () => {
    await connectWithCode(" abc.def.ghi ", "yandex");
    expect(shell.calls("oauth_complete")[0].args).toEqual({ code: "abc", state: "def.ghi" });
  });
});

describe("the cached list", () => {
  it("answers a fresh cache without asking, and reads again after connect, connect by code and remove", async () => {
    expect(await listConnections()).toEqual([{ id: "c1", account: "me@ya.ru" }]);
    expect(await listConnections()).toEqual([{ id: "c1", account: "me@ya.ru" }]);
    expect(shell.calls("connections_list")).toHaveLength(1);

    shell.on("oauth_pending_callback", ok("velora://oauth?code=K&state=s1"));
    await connect("yandex");
    await connectWithCode("a.b");
    shell.on("connection_remove", ok(null));
    await removeConnection("c1");
    expect(shell.calls("connections_list")).toHaveLength(4);

    await vi.advanceTimersByTimeAsync(60_000);
    await listConnections();
    expect(shell.calls("connections_list")).toHaveLength(5);
  });

  it("joins a running load, stops waiting early without cancelling it, and keeps the cache on failure", async () => {
    shell.on("connections_list", "pending");
    const a = reloadConnections(100);
    const b = reloadConnections(0);
    await vi.advanceTimersByTimeAsync(100);
    expect(await a).toBeNull();
    expect(shell.calls("connections_list")).toHaveLength(1);
    shell.answer(shell.calls("connections_list")[0].id, true, { not: "a list" });
    expect(await b).toEqual([]);
    expect(cachedConnections()).toEqual([]);

    shell.on("connections_list", fail("boom"));
    expect(await reloadConnections(0)).toBeNull();
    expect(cachedConnections()).toEqual([]);
  });

  it("takes the list the default call answers as the cache", async () => {
    shell.on("connection_set_default", ok([{ id: "c2", default: true }]));
    expect(await setDefaultConnection("c2")).toEqual([{ id: "c2", default: true }]);
    expect(cachedConnections()).toEqual([{ id: "c2", default: true }]);
    shell.on("connection_set_default", ok("nope"));
    expect(await setDefaultConnection("c2")).toEqual([]);
  });
});

describe("failures and status lines", () => {
  it.each([
    [new ConnectFailure("x", "no_code"), "no_code", "Не удалось подключить ящик. x"],
    ["reauth_required: token", "reauth_required", "Не удалось подключить ящик. Доступ к ящику истёк — нужно переподключить."],
    ["provider_error: 502", "provider_error", "Не удалось подключить ящик. Почтовый сервер не отвечает или отказал."],
    ["Подключение abc не найдено", "not_found", "Не удалось подключить ящик. Этот ящик уже отключён."],
    ["Не удалось открыть браузер: xdg-open", "browser", "Не удалось подключить ящик. Не удалось открыть браузер."],
    ["Яндекс не выдал доступ к ящику", "no_access", "Не удалось подключить ящик. Почтовый сервис не выдал доступ к ящику."],
    ["Нет связи с сервером ВЕЛОРЫ", "backend_unreachable", null],
    ["Подключение почты ещё не настроено на сервере", "oauth_disabled", null],
    ["Mail connection isn't set up yet", "oauth_disabled", null],
    ["Провайдер временно отключено", "provider_disabled", null],
    ["This provider is temporarily turned off", "provider_disabled", null],
    ["Подключение устарело, начните заново", "state_invalid", "Не удалось подключить ящик. Подключение устарело — его нужно начать заново."],
    ["The connection request has expired", "state_invalid", null],
    ["something else", "unknown", "Не удалось подключить ящик."],
  ])("%s is %s", (error, kind, message) => {
    expect(classifyFailure(error)).toBe(kind);
    if (message !== null) expect(failureMessage("Не удалось подключить ящик", error)).toBe(message);
  });

  it("shows a fit error, hides an unfit one, and says when the mailbox was checked", () => {
    const now = new Date(2026, 2, 10, 15, 0);
    expect(statusLine({ id: "1", last_error: "Неверный пароль приложения" }, now)).toBe("Неверный пароль приложения");
    expect(statusLine({ id: "1", last_error: "IMAP LOGIN failed: 535 5.7.8" }, now)).toBe("Последняя проверка ящика не удалась");
    expect(statusLine({ id: "1", last_ok_at: new Date(2026, 2, 10, 9, 5).getTime() }, now)).toBe("Работает, проверено в 09:05");
    expect(statusLine({ id: "1", last_ok_at: new Date(2026, 2, 3, 9, 5).toISOString() }, now)).toBe("Работает, проверено 3 марта");
    expect(statusLine({ id: "1", last_ok_at: "когда-то" }, now)).toBe("Работает, проверено недавно");
    expect(statusLine({ id: "1" }, now)).toBe("Подключён");
  });
});
