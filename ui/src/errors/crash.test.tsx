import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguagePreference } from "../i18n/language";
import { fail, flush, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { AppErrorBoundary, pageControl } from "./AppErrorBoundary";
import { buildCrashRecord, installPageErrorHandlers, reportCrash, resetCrashReports, thrownText } from "./crash";
import { resetEventQueue } from "./telemetry";

let shell: FakeShell;
let root: Root | null = null;

beforeEach(() => {
  setLanguagePreference("ru");
  resetCrashReports();
  resetEventQueue();
  shell = installFakeShell();
  shell.on("trace_note", ok());
  shell.on("api_request", ok(null));
});
afterEach(() => {
  if (root) act(() => root!.unmount());
  root = null;
  shell.remove();
  vi.useRealTimers();
});

const errorPosts = () => shell.calls("api_request").filter((c) => c.args.path === "/telemetry/error");

describe("crash records", () => {
  it("names thrown values of every kind", () => {
    expect(thrownText("plain")).toBe("string: plain");
    expect(thrownText(null)).toBe("object: null");
    expect(thrownText(undefined)).toBe("undefined: undefined");
    expect(thrownText({ a: 1 })).toBe('Object: {"a":1}');
    expect(thrownText(new RangeError(""))).toBe("RangeError: (без сообщения)");
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(thrownText(cyclic)).toBe("Object: [object Object]");
  });

  it("scrubs the user's name and secrets, and caps message and stack", () => {
    const error = new Error(`open /home/alice/notes.txt with Bearer abcdefghijklmnop ${"x".repeat(3000)}`);
    error.stack = `Error\n    at C:\\Users\\Alice\\app.js:1\n    at /Users/alice/app.js:2${"y".repeat(9000)}`;
    const record = buildCrashRecord("main", "uncaught", error, "\n    in Broken");
    expect(record.component).toBe("ui:main");
    expect(record.error_type).toBe("uncaught_error");
    expect(record.message.startsWith("Error: open /home/…/notes.txt with [redacted] x")).toBe(true);
    expect(record.message).toHaveLength(2000);
    expect(record.stack).toContain("C:\\Users\\…\\app.js");
    expect(record.stack).toContain("/Users/…/app.js");
    expect(record.stack).not.toMatch(/alice/i);
    expect(record.stack).toHaveLength(8000);
    expect(buildCrashRecord("panel", "render", "text")).toEqual({
      component: "ui:panel",
      error_type: "render_crash",
      message: "string: text",
    });
    expect(buildCrashRecord("panel", "render", "text", "\n  in X").stack).toBe("Component stack:\n  in X");
  });
});

describe("reportCrash", () => {
  it("posts the same failure once and at most five per page", async () => {
    await expect(reportCrash("main", "uncaught", new Error("same"))).resolves.toBe(true);
    await expect(reportCrash("main", "uncaught", new Error("same"))).resolves.toBe(true);
    expect(errorPosts()).toHaveLength(1);
    for (let i = 2; i <= 5; i++) await expect(reportCrash("main", "uncaught", new Error(`e${i}`))).resolves.toBe(true);
    await expect(reportCrash("main", "uncaught", new Error("sixth"))).resolves.toBe(false);
    expect(errorPosts()).toHaveLength(5);
    // Each report queued its usage event and flushed the queue beside the post.
    const events = shell
      .calls("api_request")
      .filter((c) => c.args.path === "/telemetry/events")
      .flatMap((c) => (c.args.body as { events: { event: string; properties: unknown }[] }).events);
    expect(events.map((e) => e.event)).toEqual(Array(5).fill("app_ui_crashed"));
    expect(events[0].properties).toEqual({ surface: "main", kind: "uncaught" });
  });

  it("answers false when the post fails", async () => {
    shell.on("api_request", fail({ code: "network_unavailable", message: "down", status: 0 }));
    await expect(reportCrash("panel", "unhandled_rejection", "lost")).resolves.toBe(false);
  });

  it("page-wide handlers report uncaught errors and rejections", async () => {
    installPageErrorHandlers("panel");
    window.dispatchEvent(new ErrorEvent("error", { error: new RangeError("r"), message: "r" }));
    const rejection = new Event("unhandledrejection") as Event & { reason?: unknown };
    rejection.reason = "lost";
    window.dispatchEvent(rejection);
    await flush();
    expect(errorPosts().map((c) => c.args.body)).toEqual([
      expect.objectContaining({ component: "ui:panel", error_type: "uncaught_error", message: "RangeError: r" }),
      { component: "ui:panel", error_type: "unhandled_rejection", message: "string: lost" },
    ]);
    expect(shell.calls("trace_note").map((c) => c.args.message)).toContain("crash ui:panel uncaught: RangeError: r");
  });
});

describe("crash screen", () => {
  const Broken = () => {
    throw new TypeError("bad state");
  };

  function renderBroken(surface: "main" | "panel" = "main") {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const container = document.createElement("div");
    root = createRoot(container);
    act(() =>
      root!.render(
        <AppErrorBoundary surface={surface}>
          <Broken />
        </AppErrorBoundary>,
      ),
    );
    return container;
  }

  it("the status line follows the report", async () => {
    shell.on("api_request", "pending");
    const container = renderBroken();
    const status = () => container.querySelector(".crash-report")?.textContent;
    expect(status()).toBe("Отправляем отчёт об ошибке…");
    // (React's development build also raises the error on the window, which the
    // handlers of an earlier test report as uncaught: look for the render report.)
    const post = errorPosts().find((c) => (c.args.body as { error_type: string }).error_type === "render_crash")!;
    expect(post.args.body).toMatchObject({ component: "ui:main", error_type: "render_crash", message: "TypeError: bad state" });
    expect((post.args.body as { stack: string }).stack).toContain("Component stack:");
    await act(async () => {
      shell.answer(post.id, true, null);
      await flush();
    });
    expect(status()).toBe("Отчёт об ошибке отправлен — мы разберёмся.");
  });

  it("shows the failed status and the compact screen for the panel", async () => {
    shell.on("api_request", fail({ code: "timeout", message: "slow", status: 0 }));
    const container = renderBroken("panel");
    await act(flush);
    expect(container.querySelector(".crash-shell.compact p")?.textContent).toBe("Панель ВЕЛОРЫ столкнулась с ошибкой.");
    expect(container.querySelector(".crash-report")?.textContent).toMatch(/^Отчёт отправить не удалось/);
  });

  it("restart reloads within three seconds while the post hangs", async () => {
    vi.useFakeTimers();
    const reload = vi.spyOn(pageControl, "reload").mockImplementation(() => {});
    shell.on("api_request", "pending");
    const container = renderBroken();
    const button = container.querySelector("button")!;
    act(() => button.click());
    expect(button.disabled).toBe(true);
    expect(button.textContent).toBe("Перезапускаю…");
    await act(() => vi.advanceTimersByTimeAsync(2999));
    expect(reload).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("restart reloads at once when the report has settled", async () => {
    const reload = vi.spyOn(pageControl, "reload").mockImplementation(() => {});
    const container = renderBroken();
    await act(flush);
    act(() => container.querySelector("button")!.click());
    await act(flush);
    expect(reload).toHaveBeenCalledTimes(1);
  });
});
