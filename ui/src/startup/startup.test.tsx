import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { act } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";

let shell: FakeShell | null = null;
let container: HTMLElement;

// The first import of the start-up modules transforms the whole page graph; done once here with
// room to spare, so a loaded machine does not time out the first test that imports them.
beforeAll(async () => {
  await Promise.all([import("./main"), import("./panel"), import("./overlay"), import("../errors/AppErrorBoundary")]);
}, 60_000);

beforeEach(() => {
  vi.resetModules();
  localStorage.clear();
  document.body.innerHTML = '<div id="root"></div>';
  container = document.getElementById("root")!;
  document.documentElement.removeAttribute("data-theme");
  vi.spyOn(navigator, "languages", "get").mockReturnValue(["ru-RU"]);
  // Every test loads the page modules afresh; handlers that an earlier page
  // instance left on the shared window answer into the newest receiver.
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  shell?.remove();
  shell = null;
});

describe("main window", () => {
  it("starts in a plain browser: theme and language applied, the sign-in screen rendered", async () => {
    localStorage.setItem("velora-theme", "dark");
    const { startMainWindow } = await import("./main");
    const root = await act(() => startMainWindow(container));
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(document.documentElement.lang).toBe("ru");
    await act(flush);
    expect(container.querySelector(".signin-heading")?.textContent).toBe("ВЕЛОРА");
    act(() => root.unmount());
  });

  it("with English stored, has its dictionary in before the first screen renders", async () => {
    localStorage.setItem("velora-locale", "en");
    const { startMainWindow } = await import("./main");
    const root = await act(() => startMainWindow(container));
    expect(document.documentElement.lang).toBe("en");
    await act(flush);
    expect(container.querySelector(".signin-heading")?.textContent).toBe("VELORA");
    act(() => root.unmount());
  });

  it("inside the shell paints the boot screen and starts the account at once, mounts the root after the chat preload, and reports the UI ready once", async () => {
    shell = installFakeShell();
    for (const cmd of ["set_ui_locale", "system_locale", "lifecycle_ui_ready"]) shell.on(cmd, ok());
    shell.on("chat_store_load", "pending");
    const { startMainWindow } = await import("./main");
    let started = false;
    const start = startMainWindow(container).then((root) => {
      started = true;
      return root;
    });
    await act(flush);
    expect(started).toBe(false);
    expect(container.querySelector(".main-screen .boot-screen")).not.toBeNull();
    expect(shell.calls("backend_info")).toHaveLength(1);
    expect(shell.calls("auth_restore")).toHaveLength(1);
    expect(shell.calls("app_launched_by_autostart")).toHaveLength(1);
    expect(shell.calls("lifecycle_ui_ready")).toHaveLength(0);
    await act(async () => {
      shell!.answer(shell!.calls("chat_store_load")[0].id, true, []);
      await flush();
    });
    const root = await start;
    await act(flush);
    expect(container.querySelector(".main-screen .boot-screen")).not.toBeNull();
    expect(shell.calls("lifecycle_ui_ready")).toHaveLength(1);
    // The root's launch decision takes the answer asked at the start; nothing is asked twice.
    expect(shell.calls("app_launched_by_autostart")).toHaveLength(1);
    expect(shell.calls("backend_info")).toHaveLength(1);
    act(() => root.unmount());
  });
});

describe("main window's static boot screen", () => {
  // The tags, classes and drawing of a screen, without ids (each logo keeps a gradient of its own).
  const shape = (el: Element): string[] =>
    [el, ...el.querySelectorAll("*")].map((e) =>
      [e.tagName.toLowerCase(), e.getAttribute("class") ?? "", ...["viewBox", "width", "height", "d", "r", "font-size"].map((a) => e.getAttribute(a) ?? "")].join(" "),
    );

  it("is in the page's markup with the brand only, and the script's boot screen takes it over unchanged", async () => {
    const markup = new DOMParser().parseFromString(readFileSync(resolve(__dirname, "../../index.html"), "utf8"), "text/html");
    const page = markup.getElementById("root")!;
    // Either language may be the one chosen: before the script runs the screen has no words, and
    // the brand is drawn (its word mark as outlines, no font to wait for).
    expect(page.textContent!.trim()).toBe("");
    expect(page.querySelector("svg.velora-logo")!.getAttribute("aria-label")).toBe("VELORA");
    const painted = shape(page.querySelector(".main-screen")!);
    container.innerHTML = page.innerHTML;

    shell = installFakeShell();
    for (const cmd of ["set_ui_locale", "system_locale", "lifecycle_ui_ready"]) shell.on(cmd, ok());
    shell.on("chat_store_load", "pending");
    const { startMainWindow } = await import("./main");
    let start!: ReturnType<typeof startMainWindow>;
    act(() => {
      start = startMainWindow(container);
    });
    await act(flush);
    expect(container.querySelectorAll(".boot-screen")).toHaveLength(1);
    expect(container.querySelector(".boot-screen svg linearGradient")!.id).not.toBe("velora-logo-static");
    expect(shape(container.querySelector(".main-screen")!)).toEqual(painted);
    await act(async () => {
      shell!.answer(shell!.calls("chat_store_load")[0].id, true, []);
      await flush();
    });
    const root = await start;
    act(() => root.unmount());
  });
});

describe("floating panel and menu", () => {
  it.each([
    ["panel", "ВЕЛОРА", "VELORA"],
    ["panel-menu", "ВЕЛОРА · меню", "VELORA · menu"],
  ] as const)("%s sets its title from the dictionary and follows language and theme", async (page, ru, en) => {
    shell = installFakeShell();
    shell.on("system_locale", ok(null));
    const { startPanelWindow } = await import("./panel");
    let root!: ReturnType<typeof startPanelWindow>;
    act(() => {
      root = startPanelWindow(container, page);
    });
    await act(flush);
    expect(document.title).toBe(ru);
    const { languageReady } = await import("../i18n/language");
    await act(async () => {
      shell!.event("velora://locale-changed", "en");
      await languageReady();
    });
    expect(document.title).toBe(en);
    act(() => shell!.event("velora://theme-changed", "dark"));
    expect(document.documentElement.dataset.theme).toBe("dark");
    act(() => root.unmount());
  });
});

describe("floating panel with English stored", () => {
  it("renders nothing Russian first: title and capsule come in English", async () => {
    localStorage.setItem("velora-locale", "en");
    shell = installFakeShell();
    shell.on("system_locale", ok(null));
    const { startPanelWindow } = await import("./panel");
    let root!: ReturnType<typeof startPanelWindow>;
    act(() => {
      root = startPanelWindow(container, "panel");
    });
    expect(container.textContent).toBe("");
    const { languageReady } = await import("../i18n/language");
    await act(async () => {
      await languageReady();
      await flush();
    });
    expect(document.title).toBe("VELORA");
    expect(container.textContent).not.toMatch(/[а-яё]/i);
    act(() => root.unmount());
  });
});

describe("error boundary", () => {
  it("shows the crash screen for the main window and nothing for the menu, and records the crash", async () => {
    shell = installFakeShell();
    shell.on("trace_note", ok());
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { createRoot } = await import("react-dom/client");
    const { AppErrorBoundary } = await import("../errors/AppErrorBoundary");
    const Broken = () => {
      throw new TypeError("bad state");
    };
    const root = createRoot(container);
    act(() =>
      root.render(
        <AppErrorBoundary surface="main">
          <Broken />
        </AppErrorBoundary>,
      ),
    );
    expect(container.querySelector('[role="alert"] h1')?.textContent).toBe("Что-то пошло не так");
    expect(container.querySelector("button")?.textContent).toBe("Перезапустить окно");
    act(() =>
      root.render(
        <AppErrorBoundary surface="panel_menu">
          <Broken />
        </AppErrorBoundary>,
      ),
    );
    expect(container.innerHTML).toBe("");
    act(() => root.unmount());
    await flush();
    expect(shell.calls("trace_note").map((c) => c.args.message)).toContain(
      "crash ui:main render: TypeError: bad state",
    );
  });

});

describe("control overlay", () => {
  it("replaces the pill's text on every language change and keeps the dot", async () => {
    document.body.innerHTML = '<div class="status"><span class="dot"></span>placeholder</div>';
    shell = installFakeShell();
    shell.on("system_locale", ok(null));
    const { startOverlay } = await import("./overlay");
    startOverlay();
    await flush();
    const pill = document.querySelector(".status")!;
    expect(pill.textContent).toBe("ВЕЛОРА управляет компьютером");
    shell.event("velora://locale-changed", "en");
    await (await import("../i18n/language")).languageReady();
    expect(pill.textContent).toBe("VELORA is using your computer");
    expect(pill.querySelector(".dot")).not.toBeNull();
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
  });
});
