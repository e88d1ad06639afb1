import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backendError, calls, installHarness, reply, toolCall, type Harness } from "./testing/harness";
import { parseDecision, parseToolArguments } from "./decisions";
import { AgentRuntime } from "./runtime/AgentRuntime";
import { runTask } from "./loop";
import { flush } from "../testing/fakeShell";
import { groupMethods } from "../catalog";
import { resetInstalledAppsCache } from "../catalog/installedApps";
import { skillsLine } from "./session/log";

let h: Harness;
beforeEach(() => {
  h = installHarness();
  h.tool("read_file", (args) => ({ ok: true, data: { path: args.path, content: "строка".repeat(5000) } }));
});
afterEach(() => {
  h.remove();
  vi.useRealTimers();
});

describe("a task from request to record", () => {
  it("a direct answer completes with the answer as summary and one model call", async () => {
    h.script("-1", reply("Готово: ответ."));
    const task = await h.run({ request: "Скажи привет" });
    expect(task.status).toBe("completed");
    expect(task.summary).toBe("Готово: ответ.");
    expect(h.modelCalls().map((c) => c.callId)).toEqual(["t1-1"]);
    expect(h.modelCalls()[0].model).toBe("auto:plus");
    expect(task.events.at(-1)?.kind).toBe("result_ready");
  });

  it("two steps: the tool result goes back capped under the call id, then the final answer", async () => {
    h.script("-1", calls(toolCall("read_file", { path: "/home/user/a.txt" }, "r1")));
    h.script("-2", reply("Прочитала файл."));
    const task = await h.run({ request: "Прочитай /home/user/a.txt" });
    expect(task.status).toBe("completed");
    const second = h.modelCalls()[1];
    expect(second.callId).toBe("t1-2");
    const toolMessage = second.messages.find((m) => m.role === "tool");
    expect(toolMessage?.tool_call_id).toBe("r1");
    expect(String(toolMessage?.content).length).toBeLessThanOrEqual(12_000);
    expect(task.toolCalls.map((e) => e.call.name)).toEqual(["read_file"]);
  });

  it("a 10 MB result is capped before it reaches the model", async () => {
    h.tool("read_file", () => ({ ok: true, data: { content: "x".repeat(10 * 1024 * 1024) } }));
    h.script("-1", calls(toolCall("read_file", { path: "/home/user/big.txt" })));
    h.script("-2", reply("Файл большой."));
    const task = await h.run({ request: "Прочитай big.txt" });
    expect(task.status).toBe("completed");
    const sent = JSON.stringify(h.modelCalls()[1].messages);
    expect(sent.length).toBeLessThan(200_000);
  });

  it("length-cut answers: tool answers fail at the third, text answers never", async () => {
    const cut = { ...calls(toolCall("read_file", { path: "/home/user/a.txt" })), finish_reason: "length" };
    h.script("*", cut, cut, cut);
    const failed = await h.run({ request: "Прочитай" });
    expect(failed.status).toBe("failed");
    expect(failed.summary).toMatch(/^Остановила задачу: ответы модели раз за разом обрывались по пределу длины/);
    expect(failed.toolCalls).toHaveLength(0);
    expect(failed.diagnostic).toContain("3 раза подряд");
  });

  it("length-cut text answers keep the task going", async () => {
    const cut = { content: "Начало итога", finish_reason: "length" };
    h.script("*", cut, cut, cut, cut, reply("Итог целиком."));
    const task = await h.run({ request: "Напиши итог" });
    expect(task.status).toBe("completed");
  });

  it.each([
    ["plus escalates to max on the second empty answer", true, "completed"],
    ["max fails on the second empty answer", false, "failed"],
  ])("%s", async (_name, routed, status) => {
    h.script("*", reply(""), reply(""), reply("Ответ."));
    const task = await h.run({ request: "Вопрос", mode: routed ? { kind: "saas", autoRouting: true } : { kind: "saas", autoRouting: false } });
    expect(task.status).toBe(status);
    if (routed) expect(h.modelCalls().map((c) => c.model)).toEqual(["auto:plus", "auto:plus", "auto:max"]);
    else expect(task.summary).toMatch(/^Остановила задачу: модель несколько раз подряд вернула пустой ответ\./);
  });

  it("unparseable answers escalate at plus and fail at max", async () => {
    const bad = reply('{"action": {"tool": "read_file", "args": {"path": "x"}, }');
    h.script("*", bad, bad, bad, bad);
    const task = await h.run({ request: "x" });
    expect(task.status).toBe("failed");
    expect(task.summary).toMatch(/^Остановила задачу: несколько раз подряд не получилось разобрать ответ модели\./);
    expect(h.modelCalls().map((c) => c.model)).toEqual(["auto:plus", "auto:plus", "auto:max", "auto:max"]);
  });

  it("a JSON decision with an action runs the tool and feeds the result back as a user message", async () => {
    h.script("-1", reply('{"plan": ["Прочитать", "Ответить"], "action": {"tool": "read_file", "args": {"path": "/home/user/a.txt"}}}'));
    h.script("-2", reply('```json\n{"final": "Файл прочитан"}\n```'));
    const task = await h.run({ request: "x" });
    expect(task.status).toBe("completed");
    expect(task.summary).toBe("Файл прочитан");
    expect(task.plan.every((s) => s.status === "completed")).toBe(true);
    const last = h.modelCalls()[1].messages.at(-1);
    expect(String(last?.content)).toMatch(/^Результат read_file: \{"ok":true/);
  });

  it("a JSON object without action or final is the final answer text", async () => {
    h.script("-1", reply('{"note": "просто объект"}'));
    const task = await h.run({ request: "x" });
    expect(task.summary).toBe('{"note": "просто объект"}');
  });

  it("a narration over 240 characters stays in the assistant message", async () => {
    const long = "а".repeat(241);
    h.script("*", { content: long, tool_calls: [toolCall("read_file", { path: "/home/user/a.txt" })] }, reply("Готово"));
    const task = await h.run({ request: "x" });
    expect(task.narration).toBeUndefined();
    expect(h.modelCalls()[1].messages.find((m) => m.role === "assistant")?.content).toBe(long);
  });

  it("bad reply shapes settle as a failed step or a failure, never an unhandled rejection", async () => {
    h.script(
      "*",
      { content: [{ type: "text", text: "" }] as unknown as string, tool_calls: null },
      { content: null, tool_calls: [{ id: "dup", function: { name: "read_file", arguments: ["x"] } }, { id: "dup", function: { name: "nope", arguments: "garbage" } }] },
      { content: "Итог" },
    );
    const task = await h.run({ request: "x" });
    expect(task.status).toBe("completed");
    const ids = task.toolCalls.map((e) => e.call.id);
    expect(new Set(ids).size).toBe(2);
    expect(task.toolCalls.every((e) => e.result.ok === false)).toBe(true);
  });
});

describe("skills chosen before work", () => {
  const notes = { sections: { notes: true } } as never;
  const memorySession = (text: string) => ({
    chatId: "chat-1",
    store: { load: async () => text, append: async () => undefined, write: async () => undefined },
    memory: { remembered: new Set<string>(), lastBrowserUrl: null, knownWindows: [], touchedAt: 0 },
    legacyHistory: () => ({ messages: [], anyKnown: false, lastTaskId: null }),
  });

  it.each([
    ["triage", { triageEnabled: true }],
    ["the chat", { session: memorySession(skillsLine(["notes"])) as never }],
  ])("a section skill %s chose keeps its method text", async (_who, extra) => {
    const [method] = groupMethods(["notes"]);
    expect(method).toBeTruthy();
    h.script("-triage", reply(JSON.stringify({ complexity: "simple", reason: "single_action", tool_groups: ["notes"], needs_screen: false })));
    h.script("-1", reply("Готово."));
    await h.run({ request: "что там у меня", features: notes, mode: { kind: "saas", autoRouting: true }, ...extra });
    const system = String(h.modelCalls().find((c) => c.callId === "t1-1")!.messages[0].content);
    expect(system).toContain(method);
  });

  it("the first task after a start offers triage no skill for a program that is not installed", async () => {
    resetInstalledAppsCache();
    h.tool("installed_apps", () => ({ ok: true, data: { office: { excel: false, word: true }, telegram: false, libreoffice: true } }));
    h.script("-triage", reply(JSON.stringify({ complexity: "simple", reason: "single_action", tool_groups: [], needs_screen: false })));
    h.script("-1", reply("Готово."));
    await h.run({ request: "сравни две таблицы", triageEnabled: true, mode: { kind: "saas", autoRouting: true } });
    const triage = JSON.stringify(h.modelCalls().find((c) => c.callId === "t1-triage")!.messages);
    expect(triage).toContain("word_app");
    expect(triage).not.toContain("excel_app");
    resetInstalledAppsCache();
  });
});

describe("argument repair", () => {
  it("a raw line break and a trailing comma are mended", () => {
    const parsed = parseToolArguments('{"path": "/home/user/a.txt", "content": "две\nстроки",}');
    expect(parsed).toEqual({ ok: true, args: { path: "/home/user/a.txt", content: "две\nстроки" }, repaired: true });
  });
  it("arguments ending inside a string get the error with a 60-character excerpt", () => {
    const text = `{"path": "/home/user/a.txt", "content": "${"слово ".repeat(20)}`;
    const parsed = parseToolArguments(text);
    expect(parsed.ok).toBe(false);
    if (parsed.ok) return;
    expect(parsed.error).toMatch(/^Невалидные аргументы tool: /);
    const excerpt = /Место: «…([\s\S]*)…»\./.exec(parsed.error)?.[1];
    expect(excerpt).toBe(text.slice(text.length - 40));
    expect(parsed.error).toMatch(/Частая причина — неэкранированная кавычка " внутри текста \(пиши \\" или «ёлочки»\)\. Большой текст отправляй частями\.$/);
  });
  it.each([["[1,2]"], ['"text"'], ["42"]])("%s is not an object", (text) => {
    expect(parseToolArguments(text)).toEqual({ ok: false, error: "Аргументы tool должны быть JSON-объектом" });
  });
  it.each([
    ['{"action": {"tool": ""}}', "Некорректный формат action"],
    ['{"final": 3}', 'Некорректный формат final: нужен объект {"summary":"текст итога"}'],
    ['{"final": {"summary": "x", "artifacts": 1}}', "Некорректный формат final.artifacts: нужен массив файлов"],
    ['{"plan": [1], "final": "x"}', "Некорректный формат plan: нужен массив строк"],
    ['{"step": 1, "final": "x"}', "Некорректный формат step: нужна строка"],
  ])("decision %s is refused", (text, error) => {
    expect(parseDecision(text)).toEqual({ kind: "error", error });
  });
});

describe("stops and amendments", () => {
  it("an amendment during a model call drops that answer and asks again with it", async () => {
    h.script("-1", { pending: true } as never);
    h.script("-2", reply("Учла уточнение."));
    const rt = h.runtime();
    // The first call never answers by itself: after the amendment the loop must not wait for it.
    h.shell.on("gateway_chat_completion", (args) => {
      const id = String((args.request as Record<string, unknown>).call_id);
      if (id.endsWith("-1")) {
        queueMicrotask(() => {
          rt.amend({ id: "a1", text: "И ещё учти вот это" });
        });
        return new Promise((r) => setTimeout(() => r({ ok: true, value: { content: "Старый ответ" } }), 20));
      }
      return { ok: true, value: { content: "Учла уточнение." } };
    });
    const task = await rt.run({ taskId: "t1", request: "x", mode: { kind: "saas" }, permissionMode: "full" });
    expect(task.summary).toBe("Учла уточнение.");
    const second = h.shell.calls("gateway_chat_completion")[1].args.request as { messages: Array<{ content: string }> };
    expect(second.messages.at(-1)?.content).toMatch(/^Уточнение текущей задачи от пользователя:\nИ ещё учти вот это/);
  });

  it("a stop during a model call sends one cancel_tool and ends stopped with the progress note", async () => {
    h.script("-1", { pending: true } as never);
    const rt = h.runtime();
    const running = rt.run({ taskId: "t1", request: "x", mode: { kind: "saas" }, permissionMode: "full" });
    for (let i = 0; i < 20 && h.shell.calls("gateway_chat_completion").length === 0; i++) await flush();
    rt.stop();
    const task = await running;
    expect(task.status).toBe("stopped");
    expect(task.stopReason).toBe("user");
    expect(task.summary).toBe("Остановлено пользователем. Ни одного действия выполнить не успела, файлы не тронуты.");
    expect(h.shell.calls("cancel_tool").map((c) => c.args)).toEqual([{ callId: "t1-1" }]);
  });

  it("a second run on a running object is refused", async () => {
    h.script("-1", { pending: true } as never);
    const rt = h.runtime();
    const first = rt.run({ taskId: "t1", request: "x", mode: { kind: "saas" } });
    await expect(rt.run({ taskId: "t2", request: "y", mode: { kind: "saas" } })).rejects.toThrow("Задача уже выполняется");
    rt.stop();
    await first;
    rt.halt("снова");
    expect(rt.task?.summary).toMatch(/^Остановлено пользователем/);
  });
});

describe("the finishing order", () => {
  it("save_task_log comes before lifecycle_task_finished, even when saving fails", async () => {
    h.saveTaskLog(() => {
      throw new Error("disk full");
    });
    h.script("-1", reply("Готово."));
    const finished = vi.fn();
    const task = await h.run({ request: "x" }, { onTaskFinished: finished });
    expect(task.status).toBe("completed");
    const log = h.commandLog();
    expect(log.indexOf("lifecycle_task_started")).toBeLessThan(log.indexOf("gateway_chat_completion"));
    expect(log.indexOf("save_task_log")).toBeLessThan(log.indexOf("lifecycle_task_finished"));
    expect(finished).toHaveBeenCalledWith(task);
    expect(task.logs.some((l) => l.title === "Журнал задачи сохранён")).toBe(false);
  });

  it("a saved log is noted with its path", async () => {
    h.script("-1", reply("Готово."));
    const task = await h.run({ request: "x" });
    expect(task.logs.find((l) => l.title === "Журнал задачи сохранён")?.detail).toBe("/tmp/velora-test/logs/task.json");
  });

  it("a provider failure that changed nothing marks the refund pending", async () => {
    h.script("*", backendError("provider_error", "down", { retryAfterSeconds: 30 }));
    const task = await h.run({ request: "x" });
    expect(task.status).toBe("failed");
    expect(task.creditsRefund).toEqual({ reason: "provider_error", state: "pending" });
    expect(task.summary).toMatch(/Ни одного действия выполнить не успела, файлы не тронуты\.$/);
  });

  it("an offline failure stops the task", async () => {
    h.script("*", backendError("network_unavailable"), backendError("network_unavailable"));
    const task = await h.run({ request: "x" });
    expect(task.status).toBe("stopped");
    expect(task.stopReason).toBe("offline");
  });
});

describe("work time", () => {
  it("a task queued for a minute works a minute less than it lasts", async () => {
    h.script("-1", reply("Готово."));
    const created = new Date(Date.now() - 60_000).toISOString();
    const task = await new AgentRuntime({ onUpdate: () => undefined }, runTask).run({ taskId: "t1", request: "x", mode: { kind: "saas" }, createdAt: created });
    expect(task.durationMs! - task.workMs!).toBeGreaterThanOrEqual(59_000);
  });
});

describe("the chat's session log and refused text", () => {
  function chatSession() {
    let text = "";
    const store = {
      load: async () => (text ? text : null),
      append: async (lines: string) => {
        text += lines;
      },
      write: async (content: string) => {
        text = content;
      },
    };
    const access = {
      chatId: "chat-1",
      store,
      memory: { remembered: new Set<string>(), lastBrowserUrl: null, knownWindows: [], touchedAt: 0 },
      legacyHistory: () => ({ messages: [], anyKnown: false, lastTaskId: null }),
    };
    return { access, text: () => text };
  }

  it("a result the provider refused in one task never reaches the log, so the next task runs clean", async () => {
    const session = chatSession();
    h.tool("read_file", () => ({ ok: true, data: { content: "ЗАПРЕЩЁННЫЙ-ТЕКСТ" } }));
    h.script("*", calls(toolCall("read_file", { path: "/home/user/a.txt" }, "r1")), backendError("content_rejected"), reply("Нашла другой путь."));
    const first = await h.run({ request: "Прочитай /home/user/a.txt", session: session.access as never });
    expect(first.status).toBe("completed");
    await vi.waitFor(() => expect(session.text()).toContain("Нашла другой путь."));
    expect(session.text()).not.toContain("ЗАПРЕЩЁННЫЙ-ТЕКСТ");

    // The provider refuses whatever holds the refused text again; the second task must not send it.
    const before = h.modelCalls().length;
    h.script("*", reply("Второй ответ."));
    const second = await h.run({ request: "Что дальше?", session: session.access as never });
    const sent = h.modelCalls().slice(before);
    expect(sent.length).toBeGreaterThan(0);
    for (const call of sent) expect(JSON.stringify(call.messages)).not.toContain("ЗАПРЕЩЁННЫЙ-ТЕКСТ");
    expect(second.status).toBe("completed");
  });

  it("a task refused for good keeps the refused result out of the log as well", async () => {
    const session = chatSession();
    h.tool("read_file", () => ({ ok: true, data: { content: "ЗАПРЕЩЁННЫЙ-ТЕКСТ" } }));
    h.script("*", calls(toolCall("read_file", { path: "/home/user/a.txt" }, "r1")), ...Array(6).fill(backendError("content_rejected")));
    const task = await h.run({ request: "Прочитай /home/user/a.txt", session: session.access as never });
    expect(task.status).toBe("failed");
    await flush();
    expect(session.text()).not.toContain("ЗАПРЕЩЁННЫЙ-ТЕКСТ");
  });
});

describe("the install card", () => {
  it("shows the size of the program from the system's package catalogue", async () => {
    const notes: (string | null)[] = [];
    h.tool("install_program", () => ({ ok: true, data: { installed: true } }));
    h.script("-1", calls(toolCall("enable_tools", { categories: ["convert"], reason: "конвертация" })));
    h.script("-2", calls(toolCall("install_program", { id: "pandoc", reason: "Чтобы перевести заметки" })));
    h.script("-3", reply("Поставила."));
    const task = await h.run(
      { request: "Поставь pandoc", permissionMode: "ask" },
      { onPermission: async (request) => { if (request.call.name === "install_program") notes.push(request.note); return { allowed: true, remember: false }; } },
    );
    expect(notes, JSON.stringify(task.toolCalls)).toHaveLength(1);
    expect(notes[0]).toMatch(/^Чтобы перевести заметки\. .*165/);
  });
});
