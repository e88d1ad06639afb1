import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";

vi.mock("../errors/telemetry", () => ({ trackEvent: () => undefined }));

import { resetConnectionsCache } from "./client";
import { ConnectionsSection } from "./ConnectionsSection";

const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

let shell: FakeShell;
beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
  resetConnectionsCache();
  shell.on("bridge_install", ok(null));
});
afterEach(() => {
  cleanup();
  shell.remove();
  vi.useRealTimers();
});

const two = [
  { id: "a", account: "me@yandex.ru", provider: "yandex", default: true },
  { id: "b", account: "work@corp.ru", provider: "imap", display_name: "Corp", last_error: "IMAP AUTH failed 535" },
];

describe("the connections section", () => {
  it("lists mailboxes with status lines, makes one the default and removes one after the confirmation", async () => {
    shell.on("connections_list", ok(two));
    shell.on("connection_set_default", ok([{ ...two[0], default: false }, { ...two[1], default: true }]));
    render(<ConnectionsSection integrations={undefined} userBrowser={false} />);
    await flush();
    expect(screen.getByText("Яндекс · Подключён")).toBeTruthy();
    expect(screen.getByText("Другая почта · Последняя проверка ящика не удалась")).toBeTruthy();
    expect(screen.getByText("Основной")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Сделать work@corp.ru основным" }));
    await flush();
    expect(shell.calls("connection_set_default")[0].args).toEqual({ id: "b" });
    expect(screen.getByRole("button", { name: "Сделать me@yandex.ru основным" })).toBeTruthy();

    shell.on("connection_remove", fail("Подключение a не найдено"));
    fireEvent.click(screen.getByRole("button", { name: "Отключить me@yandex.ru" }));
    expect(screen.getByText(/Токены будут удалены с этого компьютера/)).toBeTruthy();
    fireEvent.click(screen.getAllByRole("button", { name: "Отключить" }).at(-1)!);
    await flush();
    expect(screen.queryByText(/Токены будут удалены/)).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe("Не удалось отключить ящик. Этот ящик уже отключён.");
  });

  it("leaves the add buttons enabled again after a failed attempt, with the error as the group's note", async () => {
    shell.on("connections_list", ok([]));
    shell.on("oauth_begin", fail("Не удалось открыть браузер: xdg-open не найден"));
    render(<ConnectionsSection integrations={undefined} userBrowser={false} />);
    await flush();
    expect(screen.getByText(/Пока ничего не подключено/)).toBeTruthy();
    const provider = () => document.querySelector<HTMLElement>('[data-provider="yandex"]')!;
    expect(document.querySelectorAll(".settings-provider")).toHaveLength(1);
    fireEvent.click(provider());
    expect(provider().textContent).toContain("Разрешите доступ в браузере…");
    expect(screen.getByRole("button", { name: "Отменить" })).toBeTruthy();
    await flush();
    expect((provider() as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByRole("alert").textContent).toBe("Не удалось подключить ящик. Не удалось открыть браузер.");
  });

  const consent = "https://oauth.example.test/authorize?client_id=velora&state=s1";
  const waitingRow = () => document.querySelector<HTMLElement>('.settings-provider.waiting[data-provider="yandex"]');

  it("says the browser did not open, with the link to copy, and goes on waiting for the link opened by hand", async () => {
    shell.on("connections_list", ok([]));
    shell.on("oauth_begin", ok({ state: "s1", authorize_url: consent, opened: false }));
    shell.on("oauth_pending_callback", ok(null));
    render(<ConnectionsSection integrations={undefined} userBrowser={false} />);
    await flush();
    fireEvent.click(document.querySelector('[data-provider="yandex"]')!);
    await flush();
    expect(waitingRow()?.textContent).toContain("Браузер не открылся");
    expect(waitingRow()?.textContent).toContain("Скопируйте ссылку и откройте её в браузере");
    expect(screen.getByRole<HTMLInputElement>("textbox", { name: "Ссылка для разрешения доступа" }).value).toBe(consent);
    expect(screen.getByRole("button", { name: "Скопировать" })).toBeTruthy();
    // The link opened by hand comes back as ever and completes the connection.
    shell.on("oauth_pending_callback", ok(`velora://oauth/callback?code=c1&state=s1`));
    shell.on("oauth_complete", ok({ id: "n", account: "me@yandex.ru" }));
    shell.on("connections_list", ok([{ id: "n", account: "me@yandex.ru", provider: "yandex", default: true }]));
    await act(async () => void vi.advanceTimersByTime(1000));
    await flush();
    expect(shell.calls("oauth_complete")[0].args).toEqual({ code: "c1", state: "s1" });
    expect(waitingRow()).toBeNull();
    expect(screen.getByText("me@yandex.ru")).toBeTruthy();
  });

  it.each([
    ["a browser that opened", true],
    ["no browser", false],
  ])("with %s the waiting row's «Отменить» returns it to its start at once", async (_what, opened) => {
    shell.on("connections_list", ok([]));
    shell.on("oauth_begin", ok({ state: "s2", authorize_url: consent, opened }));
    shell.on("oauth_pending_callback", ok(null));
    render(<ConnectionsSection integrations={undefined} userBrowser={false} />);
    await flush();
    fireEvent.click(document.querySelector('[data-provider="yandex"]')!);
    await flush();
    expect(waitingRow()).not.toBeNull();
    expect(waitingRow()!.textContent!.includes("Браузер не открылся")).toBe(!opened);
    const polls = shell.calls("oauth_pending_callback").length;
    fireEvent.click(screen.getByRole("button", { name: "Отменить" }));
    expect(waitingRow()).toBeNull();
    const button = document.querySelector<HTMLButtonElement>('button[data-provider="yandex"]')!;
    expect(button.disabled).toBe(false);
    expect(button.textContent).toContain("Почта и Яндекс 360");
    await act(async () => void vi.advanceTimersByTime(5000));
    await flush();
    expect(shell.calls("oauth_pending_callback")).toHaveLength(polls);
    expect(screen.queryByRole("alert")).toBeNull();
    // And it starts again.
    fireEvent.click(button);
    await flush();
    expect(shell.calls("oauth_begin")).toHaveLength(2);
    expect(waitingRow()).not.toBeNull();
  });

  it("says mail connection is not set up when every OAuth provider is off", async () => {
    shell.on("connections_list", ok([]));
    render(<ConnectionsSection integrations={{ providers: { yandex: { enabled: false } } }} userBrowser={false} />);
    await flush();
    expect(screen.getByText("Подключение почты на сервере пока не настроено.")).toBeTruthy();
  });

  it("shows a build without the mail commands and the bridge as not available, never as an error", async () => {
    shell.on("connections_list", fail("command connections_list is not available in this build"));
    shell.on("bridge_status", fail("command bridge_status is not available in this build"));
    render(<ConnectionsSection integrations={undefined} userBrowser />);
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getAllByText("Временно недоступен")).toHaveLength(2);
    expect(screen.queryByText("Добавить ящик")).toBeNull();
    await act(async () => void vi.advanceTimersByTime(9000));
    expect(shell.calls("bridge_status")).toHaveLength(1);
  });

  it("installs the bridge once and reads its status at once and every 3 s", async () => {
    shell.on("connections_list", ok([]));
    const answers = [{ connected: false }, { connected: true, extension: { browser: "yandex" } }];
    shell.on("bridge_status", () => ok(answers.shift() ?? { connected: true, extension: { browser: "firefox" } }));
    const onConnect = vi.fn();
    const { unmount } = render(<ConnectionsSection integrations={undefined} userBrowser onConnectBrowser={onConnect} />);
    await flush();
    expect(screen.getByText("Браузер не подключён")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Подключить" }));
    expect(onConnect).toHaveBeenCalled();
    await act(async () => void vi.advanceTimersByTime(3000));
    await flush();
    expect(screen.getByText("Яндекс Браузер")).toBeTruthy();
    expect(screen.getByText("Подключён: я могу работать в нём под вашими входами")).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(3000));
    await flush();
    expect(screen.getByText("Firefox")).toBeTruthy();
    expect(shell.calls("bridge_install")).toHaveLength(1);
    expect(shell.calls("bridge_status")).toHaveLength(3);
    unmount();
    await act(async () => void vi.advanceTimersByTime(9000));
    expect(shell.calls("bridge_status")).toHaveLength(3);
  });
});
