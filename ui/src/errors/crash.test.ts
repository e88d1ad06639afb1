import { afterEach, describe, expect, it } from "vitest";
import { fail, flush, installFakeShell, type FakeShell } from "../testing/fakeShell";

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.remove();
  shell = null;
});

describe("crash records", () => {
  it("describes thrown values of every kind", async () => {
    const { describeError } = await import("./crash");
    expect(describeError("plain")).toBe("string: plain");
    expect(describeError(null)).toBe("object: null");
    expect(describeError({ a: 1 })).toBe('Object: {"a":1}');
    expect(describeError(new Error(""))).toBe("Error: (без сообщения)");
  });

  it("page-wide handlers record uncaught errors and rejections", async () => {
    shell = installFakeShell();
    shell.on("trace_note", fail("ignored"));
    const { installPageErrorHandlers } = await import("./crash");
    installPageErrorHandlers("panel");
    window.dispatchEvent(new ErrorEvent("error", { error: new RangeError("r"), message: "r" }));
    const rejection = new Event("unhandledrejection") as Event & { reason?: unknown };
    rejection.reason = "lost";
    window.dispatchEvent(rejection);
    await flush();
    expect(shell.calls("trace_note").map((c) => c.args.message)).toEqual([
      "crash ui:panel uncaught: RangeError: r",
      "crash ui:panel unhandled_rejection: string: lost",
    ]);
  });
});
