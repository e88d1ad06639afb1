import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fail, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { RemoteController } from "./controller";
import { APP_HINT_KEY, readAppHint, resetHintPage } from "./hint";
import { RemoteButton, type RemoteButtonProps } from "./RemoteButton";
import { RemoteSection, cleanDeviceName } from "./RemoteSection";

let shell: FakeShell;
let hub: { state: Record<string, unknown>; posts: [string, string, unknown][]; pairing: Record<string, unknown> };

const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="1" height="1"/></svg>';

beforeEach(() => {
  localStorage.clear();
  resetHintPage();
  shell = installFakeShell();
  hub = {
    state: { enabled: true, channels: { app: true, telegram: true }, device: null, links: [] },
    posts: [],
    pairing: { link: "https://pair.example/abc", code: "123456", expiresAt: Date.now() + 600_000, channel: "app" },
  };
  shell.on("api_request", (args) => {
    const { method, path, body } = args as { method: string; path: string; body: unknown };
    if (method !== "GET") hub.posts.push([method, path, body]);
    if (path === "/remote/v1/state") return ok(hub.state);
    if (path === "/remote/v1/pairings") return ok(hub.pairing);
    if (path === "/remote/v1/device") return ok({ device: { name: (body as { name?: string }).name ?? "pc", enabled: true } });
    return ok({});
  });
  for (const cmd of ["remote_socket_start", "remote_socket_stop", "remote_autostart", "remote_open_link"]) shell.on(cmd, ok(null));
  shell.on("remote_keep_awake", ok({ wanted: false, holding: false, power: "ac" }));
  shell.on("remote_qr_svg", ok(SVG));
  shell.on("remote_device_name", ok("  " + "x".repeat(45) + "  "));
});

afterEach(() => {
  cleanup();
  shell.remove();
});

async function mount() {
  const remote = new RemoteController({ workspace: { chats: () => [], submit: async () => ({ status: "rejected", message: "" }), steer: async () => ({ status: "rejected", message: "" }), stop: () => undefined, openTasks: () => [], record: () => undefined }, storeResults: () => undefined, log: () => undefined, record: () => undefined });
  remote.start();
  remote.setInputs({ signedIn: true, cloud: false, termsAccepted: true });
  render(<RemoteSection remote={remote} />);
  await screen.findByText("Приложение ВЕЛОРА");
  return remote;
}

describe("pairing screen", () => {
  it("pairs the phone app: QR, code, the host name cut to 40, done once a new app link is active", async () => {
    const remote = await mount();
    expect(screen.getByText("Ставьте задачи этому компьютеру с телефона: из приложения ВЕЛОРА или через бота в мессенджере.")).toBeTruthy();
    fireEvent.click(screen.getByText("Приложение ВЕЛОРА"));
    await screen.findByText("Подключение телефона");
    expect(hub.posts).toContainEqual(["POST", "/remote/v1/pairings", { channel: "app", deviceName: "x".repeat(40) }]);
    expect(screen.getByRole("img", { name: "QR-код для приложения ВЕЛОРА" }).innerHTML).toContain("<rect");
    expect(screen.getByLabelText("Код: 1 2 3 4 5 6").textContent).toBe("123456");
    expect(screen.getByText("Код действует 10 минут.")).toBeTruthy();
    hub.state = { ...hub.state, device: { name: "pc", enabled: true }, links: [{ linkId: "L1", channel: "app", status: "active", displayName: "Pixel", activatedAt: Date.now() }] };
    await act(async () => void (await remote.refresh()));
    expect(await screen.findByText("Готово: Pixel подключён")).toBeTruthy();
    remote.stop();
  });

  it("an expired code makes «Новый код» the primary action", async () => {
    hub.pairing = { ...hub.pairing, expiresAt: Date.now() - 1 };
    const remote = await mount();
    fireEvent.click(screen.getByText("Приложение ВЕЛОРА"));
    await screen.findByText("Код устарел — получите новый.");
    expect(screen.getByText("Новый код").className).toBe("button-primary");
    remote.stop();
  });

  it("a messenger pairing asks to confirm a pending link; «Это не я» revokes it", async () => {
    hub.pairing = { link: "https://t.me/bot?start=x", code: null, expiresAt: Date.now() + 600_000, channel: "telegram" };
    const remote = await mount();
    fireEvent.click(screen.getByText("Telegram"));
    await screen.findByText("Подключение Telegram");
    fireEvent.click(screen.getByText("Открыть на этом компьютере"));
    expect(shell.calls("remote_open_link")[0].args).toEqual({ url: "https://t.me/bot?start=x" });
    hub.state = { ...hub.state, links: [{ linkId: "T 1", channel: "telegram", status: "pending", displayName: "Иван", username: "ivan" }] };
    await act(async () => void (await remote.refresh()));
    await screen.findByText("Подключить Telegram «Иван (@ivan)»?");
    fireEvent.click(screen.getByText("Это не я"));
    await screen.findByText("Мессенджеры", { exact: false });
    expect(hub.posts.map((p) => p[1])).toContain("/remote/v1/links/T%201/revoke");
    remote.stop();
  });

  it("renames the computer: 41 characters are cut to 40, blank and unchanged names are not sent; a failure says so", async () => {
    hub.state = { ...hub.state, device: { name: "pc", enabled: true } };
    const remote = await mount();
    const rename = async (value: string) => {
      fireEvent.click(await screen.findByText("Переименовать"));
      const input = screen.getByLabelText("Новое имя компьютера");
      fireEvent.change(input, { target: { value } });
      fireEvent.keyDown(input, { key: "Enter" });
      await act(async () => undefined);
    };
    await rename("   ");
    await rename("pc");
    expect(hub.posts.filter((p) => p[1] === "/remote/v1/device")).toEqual([]);
    await rename("y".repeat(41));
    expect(hub.posts.filter((p) => p[1] === "/remote/v1/device")).toEqual([["PUT", "/remote/v1/device", { name: "y".repeat(40) }]]);
    shell.on("api_request", fail({ code: "http_error", message: "no", status: 500 }));
    await rename("new name");
    expect((await screen.findByRole("alert")).textContent).toMatch(/^Не удалось переименовать компьютер/);
    remote.stop();
  });

  it.each([
    ['<svg onload="steal()"><rect/></svg>', ok('<svg onload="steal()"><rect/></svg>')],
    ["<div>not a picture</div>", ok("<div>not a picture</div>")],
    ['<svg><script>x()</script></svg>', ok('<svg><script>x()</script></svg>')],
    ["a refused link", fail("QR-код рисуется только для ссылки подключения")],
  ])("a QR answer %s is not shown, and the screen does not ask to scan it", async (_what, answer) => {
    shell.on("remote_qr_svg", answer);
    const remote = await mount();
    fireEvent.click(screen.getByText("Приложение ВЕЛОРА"));
    await screen.findByText("Подключение телефона");
    expect(screen.queryByRole("img")).toBeNull();
    expect(screen.getByText("Откройте приложение ВЕЛОРА на телефоне и введите код ниже.")).toBeTruthy();
    expect(document.body.textContent).not.toMatch(/QR/);
    remote.stop();
  });

  it("shows the unavailable note for an account without the remote", async () => {
    hub.state = { enabled: false };
    const remote = new RemoteController({ workspace: { chats: () => [], submit: async () => ({ status: "rejected", message: "" }), steer: async () => ({ status: "rejected", message: "" }), stop: () => undefined, openTasks: () => [], record: () => undefined }, storeResults: () => undefined, log: () => undefined });
    remote.start();
    remote.setInputs({ signedIn: true, cloud: false, termsAccepted: true });
    render(<RemoteSection remote={remote} />);
    expect(await screen.findByText("Управление с телефона пока недоступно для этого аккаунта.")).toBeTruthy();
    remote.stop();
  });

  it("cleans device names", () => {
    expect(cleanDeviceName("   ")).toBeNull();
    expect(cleanDeviceName(null)).toBeNull();
    expect(cleanDeviceName(" a ")).toBe("a");
    expect(cleanDeviceName("я".repeat(41))).toBe("я".repeat(40));
  });
});

describe("title-bar button and hint", () => {
  const props = (extra: Partial<RemoteButtonProps> = {}): RemoteButtonProps => ({
    available: true,
    linked: false,
    appOffered: true,
    appLinked: false,
    firstRunActive: false,
    settingsOpen: false,
    recordSectionOpen: false,
    onOpen: () => undefined,
    ...extra,
  });

  it("no button while the remote is unavailable", () => {
    render(<RemoteButton {...props({ available: false })} />);
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("the hint shows at most three times in all, counted once per page", () => {
    for (let page = 0; page < 4; page++) {
      resetHintPage();
      const { unmount, rerender } = render(<RemoteButton {...props()} />);
      rerender(<RemoteButton {...props()} />);
      // The button drawn again on the same page does not count again.
      unmount();
      render(<RemoteButton {...props()} />);
      expect(screen.queryByText("ВЕЛОРА теперь на телефоне") !== null).toBe(page < 3);
      cleanup();
    }
    expect(readAppHint()).toEqual({ shown: 3, done: false });
  });

  it("opening through the hint asks for an app pairing and ends the hint; the button reads connected when linked", () => {
    const opened: boolean[] = [];
    const { rerender } = render(<RemoteButton {...props({ onOpen: (pair) => void opened.push(pair) })} />);
    fireEvent.click(screen.getByText("ВЕЛОРА теперь на телефоне"));
    expect(opened).toEqual([true]);
    expect(readAppHint().done).toBe(true);
    rerender(<RemoteButton {...props({ linked: true })} />);
    expect(screen.getByRole("button", { name: "Телефон подключён" })).toBeTruthy();
    expect(screen.queryByText("ВЕЛОРА теперь на телефоне")).toBeNull();
  });

  it.each(["{", "[1,2]", "null", '"x"'])("a hint record %s that does not parse is removed and read as empty", (stored) => {
    localStorage.setItem(APP_HINT_KEY, stored);
    expect(readAppHint()).toEqual({ shown: 0, done: false });
    expect(localStorage.getItem(APP_HINT_KEY)).toBeNull();
  });
});
