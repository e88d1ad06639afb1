import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dictionary } from "../../i18n/language";
import { installFakeShell, ok, type FakeShell } from "../../testing/fakeShell";
import { Workspace } from "../../main/Workspace";
import { BrowserPane } from "./BrowserPane";
import { useBrowserPane } from "./useBrowserPane";

const t = dictionary().chat.browser;
const rect = (x: number, y: number, w: number, h: number) => ({ left: x, top: y, width: w, height: h, right: x + w, bottom: y + h, x, y, toJSON: () => ({}) }) as DOMRect;

describe("browser pane", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
    for (const cmd of ["browser_panel_set_bounds", "browser_panel_hide", "browser_panel_open", "browser_panel_navigate", "browser_panel_close"]) shell.on(cmd, ok(null));
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => (cb(0), 1));
  });
  afterEach(() => shell.remove());

  it("hides the view while the menu covers it and puts it back on the same rectangle", async () => {
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      if (this.classList.contains("browser-area")) return rect(600, 90, 400, 500);
      if (this.dataset.popover === "app-menu") return rect(650, 100, 200, 300);
      return rect(0, 0, 0, 0);
    });
    const { rerender } = render(<BrowserPane chatId="c1" url="https://example.org/" />);
    await act(async () => undefined);
    expect((screen.getByRole("textbox") as HTMLInputElement).value).toBe("https://example.org/");
    const bounds = () => shell.calls("browser_panel_set_bounds").map((c) => c.args.bounds);
    expect(bounds().at(-1)).toEqual({ x: 600, y: 90, width: 400, height: 500 });
    const menu = document.createElement("div");
    menu.dataset.popover = "app-menu";
    document.body.appendChild(menu);
    await act(async () => rerender(<BrowserPane chatId="c1" url="https://example.org/" popoverOpen />));
    expect(shell.calls("browser_panel_hide")).toHaveLength(1);
    expect(screen.queryByText(t.loading)).toBeNull();
    const before = bounds().length;
    menu.remove();
    await act(async () => rerender(<BrowserPane chatId="c1" url="https://example.org/" popoverOpen={false} />));
    expect(bounds().length).toBe(before + 1);
    expect(bounds().at(-1)).toEqual({ x: 600, y: 90, width: 400, height: 500 });
  });

  it.each([
    ["on its first page", false, true],
    ["after a step forward", true, false],
    ["from a shell that does not say", undefined, false],
  ])("«Назад» %s: disabled %s", async (_when, canGoBack, disabled) => {
    shell.on("browser_panel_status", ok({ chatId: "c1", exists: true, open: true, url: "https://example.org/", loaded: true, ...(canGoBack === undefined ? {} : { canGoBack }) }));
    function Host() {
      return <>{useBrowserPane("c1", { visible: true }).content}</>;
    }
    render(<Host />);
    await act(async () => undefined);
    const back = screen.getByRole("button", { name: t.back }) as HTMLButtonElement;
    expect(back.disabled).toBe(disabled);
    fireEvent.click(back);
    await act(async () => undefined);
    expect(shell.calls("browser_panel_navigate")).toHaveLength(disabled ? 0 : 1);
  });

  // «Вперёд» as the native side's state reports say: off on the empty pane and on a first page,
  // on once the pane went back from a page, off again at the newest page; a press while it is on
  // sends the move, and the toolbar is usable again as soon as the move answers.
  it("«Вперёд» is on only with a page ahead", async () => {
    shell.on("browser_panel_status", ok({ chatId: "c1", exists: true, open: true, url: null, loaded: false }));
    function Host() {
      return <>{useBrowserPane("c1", { visible: true }).content}</>;
    }
    render(<Host />);
    await act(async () => undefined);
    const forward = () => screen.getByRole("button", { name: t.forward }) as HTMLButtonElement;
    const back = () => screen.getByRole("button", { name: t.back }) as HTMLButtonElement;
    const reload = () => screen.getByRole("button", { name: t.reload }) as HTMLButtonElement;
    expect(forward().disabled).toBe(true);
    const report = async (url: string, canGoBack: boolean, canGoForward: boolean) => {
      await act(async () => shell.event("browser-panel-state", { chatId: "c1", exists: true, open: true, url, loaded: true, canGoBack, canGoForward }));
    };
    const steps: Array<[string, boolean, boolean]> = [
      ["https://a.example/", false, false],
      ["https://b.example/", true, false],
      ["https://a.example/", false, true],
      ["https://b.example/", true, false],
    ];
    for (const [url, canGoBack, canGoForward] of steps) {
      await report(url, canGoBack, canGoForward);
      expect([url, back().disabled, forward().disabled]).toEqual([url, !canGoBack, !canGoForward]);
    }
    // Back on the first page with the second ahead: the press goes there.
    await report("https://a.example/", false, true);
    fireEvent.click(forward());
    await act(async () => undefined);
    expect(shell.calls("browser_panel_navigate").map((c) => c.args.action)).toEqual(["forward"]);
    expect([reload().disabled, forward().disabled, reload().querySelector(".spin")]).toEqual([false, false, null]);
  });

  // The pane opened before any page: the native view (a blank page of its own colour) stays out of
  // it, so the pane's own hint shows in the theme's colours, and «Обновить» has nothing to reload.
  // A page typed into the address field opens; once the shell reports it, the view is laid over the
  // pane and «Обновить» is on.
  it.each([
    ["with no address at all", null],
    ["on its empty first page", "about:blank"],
  ])("keeps the native view out of the empty pane %s until a page opens", async (_, empty) => {
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("browser-area") ? rect(600, 90, 400, 500) : rect(0, 0, 0, 0);
    });
    shell.on("browser_panel_status", ok({ chatId: "c1", exists: true, open: true, url: empty, loaded: true, canGoBack: false, canGoForward: false }));
    function Host() {
      return <>{useBrowserPane("c1", { visible: true }).content}</>;
    }
    render(<Host />);
    await act(async () => undefined);
    const reload = () => screen.getByRole("button", { name: t.reload }) as HTMLButtonElement;
    expect(shell.calls("browser_panel_set_bounds")).toHaveLength(0);
    expect(reload().disabled).toBe(true);
    expect(document.querySelector(".browser-loading")?.textContent).toBe(t.empty);
    fireEvent.click(reload());
    expect(shell.calls("browser_panel_navigate")).toHaveLength(0);

    fireEvent.change(screen.getByRole("textbox"), { target: { value: "example.org" } });
    await act(async () => fireEvent.submit(screen.getByRole("textbox")));
    expect(shell.calls("browser_panel_open").map((c) => c.args)).toEqual([{ chatId: "c1", url: "https://example.org" }]);
    expect(document.querySelector(".browser-loading")?.textContent).toBe(t.loading);
    expect(shell.calls("browser_panel_set_bounds")).toHaveLength(0);
    await act(async () => shell.event("browser-panel-state", { chatId: "c1", exists: true, open: true, url: "https://example.org/", loaded: true, canGoBack: false, canGoForward: false }));
    expect(shell.calls("browser_panel_set_bounds").map((c) => c.args.bounds)).toEqual([{ x: 600, y: 90, width: 400, height: 500 }]);
    expect(reload().disabled).toBe(false);
    fireEvent.click(reload());
    await act(async () => undefined);
    expect(shell.calls("browser_panel_navigate").map((c) => c.args.action)).toEqual(["reload"]);
  });

  it("takes a laid view out again when the pane is back to no page", async () => {
    const { rerender } = render(<BrowserPane chatId="c1" url="https://example.org/" />);
    await act(async () => undefined);
    expect(shell.calls("browser_panel_set_bounds")).toHaveLength(1);
    const hidden = shell.calls("browser_panel_hide").length;
    await act(async () => rerender(<BrowserPane chatId="c1" url="about:blank" />));
    expect(shell.calls("browser_panel_hide").length).toBe(hidden + 1);
    expect(shell.calls("browser_panel_set_bounds")).toHaveLength(1);
    expect(document.querySelector(".browser-loading")?.textContent).toBe(t.empty);
  });

  it("opens a web search for words, and hides the old chat's view on a chat switch", async () => {
    const { rerender } = render(<BrowserPane chatId="c1" url="https://example.org/" />);
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "купить слона" } });
    await act(async () => fireEvent.submit(screen.getByRole("textbox")));
    expect(shell.calls("browser_panel_open")[0].args).toEqual({ chatId: "c1", url: "https://duckduckgo.com/?q=%D0%BA%D1%83%D0%BF%D0%B8%D1%82%D1%8C%20%D1%81%D0%BB%D0%BE%D0%BD%D0%B0" });
    await act(async () => rerender(<BrowserPane chatId="c2" url={null} />));
    expect(shell.calls("browser_panel_hide").map((c) => c.args.chatId)).toContain("c1");
  });

  it("sits in the workspace's browser column as the one pane, so its page area gets the column's height", () => {
    const none = () => undefined;
    render(
      <Workspace sidebar={null} chat={null} banner={null} offer={null} dialogs={null} curtain={null} collapsed={false}
        onToggleSidebar={none} onNewChat={none} onSearch={none} onBack={none} onForward={none} canBack={false} canForward={false}
        menu={[]} composerLock={{ locked: false, reason: null }}
        browser={{ shown: true, expanded: false, overlay: false, content: <BrowserPane chatId="c1" url={null} /> }} />,
    );
    const panes = document.querySelectorAll(".browser-pane");
    expect(panes).toHaveLength(1);
    expect(panes[0].parentElement?.className).toBe("browser-column");
  });
});
