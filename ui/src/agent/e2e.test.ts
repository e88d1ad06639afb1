import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installAgentTestEntry } from "./e2e";
import { calls, installHarness, reply, toolCall, type Harness } from "./testing/harness";

let h: Harness;
beforeEach(() => {
  h = installHarness();
});
afterEach(() => {
  h.remove();
  delete window.__VELORA_E2E__;
  delete window.__VELORA_AUTOMATION__;
});

describe("the automation test entry", () => {
  it("does not exist without the shell's flag", () => {
    expect(installAgentTestEntry()).toBe(false);
    expect(window.__VELORA_E2E__).toBeUndefined();
  });

  it("runs a task with scripted permission answers and resolves with the record", async () => {
    window.__VELORA_AUTOMATION__ = true;
    expect(installAgentTestEntry()).toBe(true);
    h.tool("run_command", () => ({ ok: true, data: { exit_code: 0 } }));
    h.script("-1", calls(toolCall("enable_tools", { categories: ["shell"], reason: "команда" })));
    h.script("-2", calls(toolCall("run_command", { command: "rm -rf /home/user/old" })));
    h.script("-3", reply("Не стала удалять."));
    const task = await window.__VELORA_E2E__!.runTask({ text: "Удали папку old командой", mode: "consequence", answers: [{ allowed: false }] });
    expect(task.status).toBe("completed");
    expect(task.summary).toBe("Не стала удалять.");
    expect(task.toolCalls[1].result.error).toMatch(/^Пользователь не разрешил действие/);
    expect(h.nativeCalls("execute_tool").filter((c) => (c.args.request as { name: string }).name === "run_command")).toHaveLength(0);
  });
});
