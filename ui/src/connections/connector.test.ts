import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, ok, type FakeShell } from "../testing/fakeShell";

vi.mock("../errors/telemetry", () => ({ trackEvent: () => undefined }));

import { mailConnector } from "./connector";

let shell: FakeShell;

beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
  shell.on("oauth_begin", ok({ state: "s1", authorize_url: "https://consent.example/a" }));
  shell.on("oauth_complete", (args) => ok({ id: "c1", account: "me@ya.ru", args }));
  shell.on("connections_list", ok([{ id: "c1", account: "me@ya.ru" }]));
});

afterEach(() => {
  shell.remove();
  vi.useRealTimers();
});

describe("the agent's mailbox card connector", () => {
  it("connects through the browser and answers the stored account", async () => {
    shell.on("oauth_pending_callback", ok("velora://oauth?code=K&state=s1"));
    const stages: string[] = [];
    const result = await mailConnector().connectInBrowser("yandex", (s) => stages.push(s));
    expect(result).toEqual({ account: "me@ya.ru" });
    expect(stages).toEqual(["opening", "waiting", "connecting", "connected"]);
    expect(shell.calls("oauth_complete")[0].args).toEqual({ code: "K", state: "s1" });
  });

  it("completes with a pasted code and stops waiting for a link when the card goes", async () => {
    const connector = mailConnector();
    expect(await connector.completeWithCode("yandex", "K2.s9")).toEqual({ account: "me@ya.ru" });
    expect(shell.calls("oauth_complete")[0].args).toEqual({ code: "K2", state: "s9" });

    shell.on("oauth_pending_callback", ok(null));
    const waiting = connector.connectInBrowser("yandex", () => undefined);
    const settled = waiting.then(
      () => "resolved",
      () => "rejected",
    );
    await vi.advanceTimersByTimeAsync(10);
    connector.abandon?.();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(await settled).toBe("rejected");
    expect(shell.calls("oauth_complete")).toHaveLength(1);
  });
});
