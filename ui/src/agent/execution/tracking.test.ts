import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { calls, installHarness, reply, toolCall, type Harness } from "../testing/harness";
import { ok } from "../../testing/fakeShell";
import { capturesScreenByCommand, isBankHost, moneyRefusal, MONEY_POLICY_TEXT } from "../guards";
import { agentCursor, newTracking, trackBrowser, trackWindows } from "./tracking";
import { SkillLedger } from "../prompt/skills";
import type { RecordStore } from "../runtime/AgentRuntime";

let h: Harness;
beforeEach(() => {
  h = installHarness();
});
afterEach(() => h.remove());

const results = (task: { toolCalls: Array<{ call: { name: string }; result: { ok: boolean; error?: string } }> }) =>
  task.toolCalls.map((e) => [e.call.name, e.result.ok, e.result.error ?? ""] as const);

describe("what the runner tracks after a call", () => {
  it("a window list replaces the known windows; an active window moves to the front", () => {
    const t = newTracking();
    trackWindows(t, { ok: true, data: { windows: [{ window_id: 1, app: "gedit", title: "a" }, { window_id: 2, app: "eog" }, { window_id: "x", app: "bad" }] } });
    expect(t.knownWindows.map((w) => w.id)).toEqual([1, 2]);
    trackWindows(t, { ok: true, data: { observation: { active_window: { window_id: 2, app: "eog", title: "b" } } } });
    expect(t.knownWindows.map((w) => [w.id, w.title])).toEqual([[2, "b"], [1, "a"]]);
    trackWindows(t, { ok: false, error: "x", data: { windows: [] } });
    expect(t.knownWindows).toHaveLength(2);
  });

  it("the user's-browser route follows browser_open with where=user and the last address follows every success", () => {
    const t = newTracking("chrome");
    trackBrowser(t, "browser_open", { url: "https://a.ru", where: "user" }, { ok: true, data: { surface: "user", url: "https://a.ru/x" } });
    expect(t.route).toEqual({ active: true, url: "https://a.ru/x" });
    expect(t.lastBrowserUrl).toBe("https://a.ru/x");
    trackBrowser(t, "browser_open", { url: "https://b.ru" }, { ok: true, data: {} });
    expect(t.route.active).toBe(false);
    expect(t.lastBrowserUrl).toBe("https://b.ru");
  });

  it("the agent's cursor comes from the observation, else the arguments", () => {
    expect(agentCursor("mouse_click", { x: 10.4, y: 20.6 }, { ok: true })).toEqual({ x: 10, y: 21, kind: "click" });
    expect(agentCursor("mouse_drag", { to_x: 5, to_y: 6 }, { ok: true })).toEqual({ x: 5, y: 6, kind: "drag" });
    expect(agentCursor("keyboard_type", {}, { ok: true, data: { observation: { cursor: { x: 1, y: 2 } } } })).toEqual({ x: 1, y: 2, kind: "type" });
    expect(agentCursor("read_file", { x: 1, y: 2 }, { ok: true })).toBeNull();
  });
});

describe("screen work in a task", () => {
  it("the overlay goes up once at the first screen tool, the cursor follows clicks, and the overlay goes down at the end", async () => {
    h.tool("mouse_click", () => ({ ok: true, data: {} }));
    h.tool("list_windows", () => ({ ok: true, data: { windows: [{ window_id: 5, app: "gedit", title: "a" }] } }));
    h.script("-1", calls(toolCall("list_windows", {}), toolCall("mouse_click", { x: 100, y: 200 })));
    h.script("-2", calls(toolCall("mouse_click", { x: 300.6, y: 400 })));
    h.script("-3", reply("Нажала."));
    const task = await h.run({ request: "нажми кнопку на экране", groups: ["computer"] });
    expect(task.status).toBe("completed");
    expect(h.nativeCalls("set_control_overlay").map((c) => c.args.active)).toEqual([true, false]);
    expect(h.nativeCalls("move_agent_cursor").map((c) => [c.args.x, c.args.y, c.args.kind])).toEqual([
      [100, 200, "click"],
      [301, 400, "click"],
    ]);
  });
});

describe("the user's browser connected from a task", () => {
  it("an opened setup joins the screen; the bridge reporting the extension connects the browser", async () => {
    let connected = false;
    h.shell.on("bridge_status", () => ok(connected ? { connected: true, extension: { browser: "yandex" } } : { connected: false }));
    h.tool("connect_browser", () => ({ ok: true, data: { opened: true } }));
    h.tool("mouse_click", () => {
      connected = true;
      return { ok: true, data: {} };
    });
    h.script("-1", calls(toolCall("connect_browser", {})));
    h.script("-2", calls(toolCall("mouse_click", { x: 1, y: 2 })));
    h.script("-3", reply("Подключила."));
    const task = await h.run({ request: "подключи мой браузер", groups: ["browser"] });
    expect(task.status).toBe("completed");
    expect(task.toolCalls[0].result.notice).toBe("Экран, мышь и клавиатура уже подключены к задаче для этих шагов — enable_tools не нужен.");
    expect(task.toolCalls[1].result.ok).toBe(true);
    const last = h.modelCalls()[2];
    expect(String(last.messages.at(-1)?.content)).toContain("Браузер человека подключён: Яндекс Браузер.");
    expect(String(last.messages[0].content)).toContain("Браузер человека подключён: Яндекс Браузер.");
    expect(task.logs.some((l) => l.title === "Ваш браузер подключён" && l.detail === "Яндекс Браузер")).toBe(true);
  });
});

describe("guards of money and of the screen", () => {
  it.each([
    ["browser_open", { url: "https://online.sberbank.ru/login" }, "Адрес online.sberbank.ru — банк или платёжный сервис."],
    ["open_url", { url: "https://www.tochka.com/" }, "Адрес tochka.com — банк или платёжный сервис."],
    ["open_application", { name: "Т-Банк" }, "Приложение «Т-Банк» — банк-клиент."],
    ["open_application", { name: "Интернет банк" }, "Приложение «Интернет банк» — банк-клиент."],
  ])("%s %j is refused", (name, args, tail) => {
    expect(moneyRefusal(name, args)).toBe(`${MONEY_POLICY_TEXT} ${tail}`);
  });

  it("a call in the user's browser on a bank site is refused; ordinary sites pass", () => {
    expect(moneyRefusal("browser_click", {}, "paypal.com")).toBe(`${MONEY_POLICY_TEXT} Вкладка ушла на paypal.com — банк или платёжный сервис.`);
    expect(moneyRefusal("browser_open", { url: "https://ya.ru" })).toBeNull();
    expect(moneyRefusal("open_application", { name: "LibreOffice" })).toBeNull();
    expect(isBankHost("example.org")).toBe(false);
  });

  it.each([
    ["run_command", { command: "scrot /tmp/s.png" }, true],
    ["run_command", { command: "import -window root /tmp/s.png" }, true],
    ["run_command", { command: "ffmpeg -f x11grab -i :0 out.mp4" }, true],
    ["write_file", { path: "/tmp/a.py", content: "from PIL import ImageGrab\nImageGrab.grab()" }, true],
    ["write_file", { path: "/tmp/a.txt", content: "ImageGrab" }, false],
    ["edit_file", { path: "/tmp/a.sh", edits: [{ old: "x", new: "gnome-screenshot -f a.png" }] }, true],
    ["run_command", { command: "ls -la" }, false],
  ])("%s %j captures the screen: %s", (name, args, expected) => {
    expect(capturesScreenByCommand(name, args)).toBe(expected);
  });
});

describe("admission rules of this part of the task", () => {
  it("a program that failed to install is not installed again until the user was asked", async () => {
    let installs = 0;
    h.tool("install_program", () => {
      installs += 1;
      return installs === 1 ? { ok: false, error: "установка отменена" } : { ok: true, data: {} };
    });
    h.script("-1", calls(toolCall("install_program", { id: "ffmpeg", reason: "конвертация" })));
    h.script("-2", calls(toolCall("install_program", { id: "ffmpeg", reason: "ещё раз" })));
    h.script("-3", calls(toolCall("ask_user", { questions: [{ question: "Поставить?", options: ["Да", "Нет"] }] })));
    h.script("-4", calls(toolCall("install_program", { id: "ffmpeg", reason: "человек согласен" })));
    h.script("-5", reply("Готово."));
    const task = await h.run({ request: "конвертируй видео", groups: ["convert"] }, { onQuestion: async () => ({ "Поставить?": "Да" }) });
    const r = results(task);
    expect(r[1][2]).toMatch(/^Эта программа в задаче уже не поставилась\./);
    expect(r[3]).toEqual(["install_program", true, ""]);
    expect(installs).toBe(2);
  });

  it("a mail action the service switched off is refused with the operator text", async () => {
    h.tool("email_send", () => ({ ok: true }));
    h.script("-1", calls(toolCall("email_send", { to: "a@b.ru", subject: "s", body: "b" })));
    h.script("-2", reply("Не вышло."));
    const task = await h.run({ request: "отправь письмо", groups: ["email"], integrations: { actions: { "yandex.send": false } } });
    expect(task.toolCalls[0].result.error).toBe(
      "Действие email_send временно отключено администратором сервиса. Скажи пользователю, что эта операция с почтой сейчас недоступна, и сделай остальное.",
    );
  });
});

describe("tools run in the page", () => {
  const phone = { channel: "app" } as never;

  it("send_to_phone: only in a phone-app task, at most 10 per call and 20 per task", async () => {
    const uploaded: string[] = [];
    const upload = async (path: string) => {
      uploaded.push(path);
      return { fileId: `f${uploaded.length}`, name: path.split("/").pop()!, size: 1 };
    };
    const paths = (from: number, n: number) => Array.from({ length: n }, (_, i) => `/home/u/f${from + i}.txt`);
    h.script("-1", calls(toolCall("send_to_phone", { paths: paths(0, 11) })));
    h.script("-2", calls(toolCall("send_to_phone", { paths: paths(0, 10) })));
    h.script("-3", calls(toolCall("send_to_phone", { paths: [...paths(10, 9), "/home/u/f0.txt"] })));
    h.script("-4", calls(toolCall("send_to_phone", { paths: paths(19, 2) })));
    h.script("-5", reply("Отправила."));
    const task = await h.run({ request: "пришли файлы", remote: phone }, { uploadToPhone: upload });
    const r = results(task);
    expect(r[0][2]).toBe("За один раз — не больше 10 файлов. Остальные упакуй в ZIP через create_archive и отправь архивом.");
    expect(r[1][1]).toBe(true);
    expect(r[2][1]).toBe(true);
    const last = task.toolCalls[3].result as { ok: boolean; data?: { failed: string[] } };
    expect(last.ok).toBe(true);
    expect(last.data?.failed).toEqual(["Не отправила «f20.txt»: в одну задачу помещается не больше 20 файлов — упакуй остальные в ZIP"]);
    expect(uploaded).toHaveLength(20);
    expect(task.phoneFiles).toHaveLength(20);
  });

  it("a record tool runs against the page's shared store with an operation id and the user's words", async () => {
    const seen: Array<Record<string, unknown>> = [];
    const store: RecordStore = {
      loaded: () => true,
      sync: async () => undefined,
      runTool: async (name, args, context) => {
        seen.push({ name, args, ...context });
        return { ok: true, data: { added: 1 } };
      },
    };
    h.script("-1", calls(toolCall("notes_add", { text: "купить хлеб" }, "n1")));
    h.script("-2", reply("Записала."));
    const task = await h.run({ request: "запиши заметку", groups: ["notes"], features: { sections: { notes: true } } as never }, { vaultSync: () => store });
    expect(task.toolCalls[0].result, JSON.stringify(task.toolCalls[0].result)).toMatchObject({ ok: true, data: { added: 1 } });
    expect(seen[0]).toMatchObject({ name: "notes_add", userText: "запиши заметку" });
    expect(String(seen[0].op)).toMatch(/:n1$/);

    h.script("-1", calls(toolCall("notes_add", { text: "x" })));
    h.script("-2", reply("Не вышло."));
    const failed = await h.run(
      { request: "запиши заметку", groups: ["notes"], features: { sections: { notes: true } } as never, taskId: "t3" },
      { vaultSync: () => ({ ...store, runTool: async () => Promise.reject(new Error("offline")) }) },
    );
    expect(failed.toolCalls[0].result.error).toBe("Заметки сейчас не ответили. Скажи человеку, что не вышло, — пусть повторит позже.");
  });
});

describe("questions to the user", () => {
  it("an answered question is recorded with its answers among the call's arguments", async () => {
    h.script("-1", calls(toolCall("ask_user", { questions: [{ question: "Формат?", options: ["PDF", "DOCX"] }] })));
    h.script("-2", reply("Сделаю PDF."));
    const task = await h.run({ request: "сделай отчёт" }, { onQuestion: async () => ({ "Формат?": "PDF" }) });
    expect(task.toolCalls[0].call.args).toMatchObject({ answers: { "Формат?": "PDF" } });
    expect(task.logs.some((l) => l.title === "Ответ получен" && l.detail === "Формат? → PDF")).toBe(true);
  });
});

describe("the skill ledger", () => {
  it("records each group once with its source and tells which were used and which came late", () => {
    const seen: string[] = [];
    const ledger = new SkillLedger((a) => seen.push(`${a.skill}:${a.source}:${a.step}`));
    ledger.note(["files", "files", "nope"], "rules");
    ledger.modelAnswered();
    ledger.noteEnabled(["xlsx"], ["xlsx", "shell"]);
    expect(seen).toEqual(["files:rules:0", "xlsx:model:1", "shell:runtime:1"]);
    expect(ledger.summary(["read_xlsx", "run_command", "calc"])).toMatchObject({ active: ["files", "xlsx", "shell"], used: ["xlsx", "shell"], late: ["xlsx", "shell"] });
  });
});
