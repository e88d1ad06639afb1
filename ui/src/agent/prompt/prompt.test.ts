import { describe, expect, it } from "vitest";
import { toolsForGroups } from "../../catalog";
import {
  buildSystemMessage,
  capabilityGap,
  capabilityGapBlock,
  contextWindowBlock,
  measuredScreenBlock,
  phoneChannelBlock,
  screenStartBlock,
  workingFolderBlock,
} from ".";

const now = new Date(2026, 11, 16, 9, 5);

describe("the system message", () => {
  it("the browser group brings the connect rules; a connected browser switches them to the connected rules", () => {
    const tools = toolsForGroups(["browser"]);
    const connectable = buildSystemMessage(tools, { now, userBrowserConnectable: true, timeZone: "Europe/Moscow" });
    expect(connectable).toContain("Браузер человека не подключён, подключить его можно прямо из задачи — connect_browser.");
    const connected = buildSystemMessage(tools, { now, userBrowser: "Google Chrome", timeZone: "Europe/Moscow" });
    expect(connected).toContain("Браузер человека подключён: Google Chrome.");
    expect(connected).not.toContain("connect_browser.");
    expect(buildSystemMessage(toolsForGroups(["files"]), { now, userBrowser: "Google Chrome" })).not.toContain("Браузер человека");
  });

  it("names Linux and its temporary folder, ends with the date, the version and the user's context in order", () => {
    const text = buildSystemMessage(toolsForGroups([]).filter((t) => t.name !== "web_search"), {
      now,
      timeZone: "Europe/Moscow",
      appVersion: { current: "1.4.0", previous: "1.3.2", updatedAt: "2026-12-01T10:00:00Z" },
      userContext: "Контекст пользователя.",
    });
    expect(text.startsWith("Ты — ВЕЛОРА, ИИ-помощница на компьютере пользователя (Linux)")).toBe(true);
    expect(text).toContain("($TMPDIR, иначе /tmp)");
    expect(text).toContain("на языке интерфейса: русский.\n\nСейчас среда, 16 декабря 2026 г., 09:05 (Europe/Moscow).\n\nТвоя версия — ВЕЛОРА 1.4.0, обновлена 1 декабря 2026 г. с версии 1.3.2.\n\nКонтекст пользователя.");
  });

  it("web search changes the browser bullet, the services rule and the date line", () => {
    const tools = toolsForGroups([]).concat(toolsForGroups(["browser"]));
    const withSearch = buildSystemMessage(tools, { now });
    const hasSearch = tools.some((t) => t.name === "web_search");
    expect(withSearch.includes("— web_search: один вызов, без браузера.")).toBe(hasSearch);
    expect(withSearch.includes("проверь через web_search, прежде чем утверждать")).toBe(hasSearch);
  });
});

describe("blocks of the first message", () => {
  it("the working folder: chosen, automatic, none", () => {
    expect(workingFolderBlock("/home/a/Отчёты")).toBe("Рабочая папка (выбрана пользователем): /home/a/Отчёты. Новые файлы сохраняй сюда; относительные пути считай относительно неё.");
    expect(workingFolderBlock("/home/a/velora", true)).toMatch(/^Папка для результатов: \/home\/a\/velora — создана автоматически/);
    expect(workingFolderBlock(null)).toMatch(/^Папка задачи не выбрана — это обычный режим работы/);
  });

  it("the context window: open, closed, excluded", () => {
    const open = contextWindowBlock({ foreground: { appName: "gedit", windowTitle: "отчёт.txt", stillOpen: true } })!;
    expect(open).toMatch(/^Рабочий контекст: перед обращением пользователь работал в окне gedit — «отчёт\.txt»\. Заголовок окна — подсказка, а не проверенный путь к файлу\. Слова «тут», «это», «эту», «ему» указывают/);
    expect(contextWindowBlock({ foreground: { appName: "gedit", stillOpen: false } })).toMatch(/окне gedit \(это окно уже закрыто\)\..*Окно закрыто:/);
    expect(contextWindowBlock({ omittedByUser: true })).toBe("Рабочий контекст: пользователь исключил его из этой задачи — не строй догадок об открытых окнах.");
    expect(contextWindowBlock(null)).toBeNull();
  });

  it("the phone channel and the screen start", () => {
    expect(phoneChannelBlock({ channel: "telegram" }, false)).toBe(
      "Канал: человек пишет с телефона через Telegram и сейчас не за компьютером. Что открыто на экране компьютера, к задаче не относится, пока человек сам о нём не спросит. Ответ уйдёт в мессенджер: пиши коротко, файлы называй по имени и папке — открыть их сейчас человек не может.",
    );
    expect(phoneChannelBlock(null, false)).toBeNull();
    expect(screenStartBlock(null, true)).toMatch(/Если его там нет — объект этой задачи не назван словами/);
    expect(screenStartBlock("gedit", false)).toMatch(/^Объект этой задачи не назван словами — скорее всего, он на экране\. Начни с look_at_screen окна gedit:/);
  });

  it("the measured screen lists displays and the context window", () => {
    const block = measuredScreenBlock(
      [{ index: 1, bounds: { x: 0, y: 0, width: 1920, height: 1080 }, is_main: true, backing_scale: 1 }, { index: 2, bounds: { x: 1920, y: 0, width: 1280.4, height: 1024 } }],
      { id: 77, app: "gedit", title: "a.txt", bounds: { x: 10, y: 20, width: 800, height: 600 } },
    );
    expect(block).toBe(
      "Экран и окна (уже измерено рантаймом; get_screen_size и list_windows вызывать не нужно):\n- Дисплеи, точки: №1 1920×1080 в (0, 0), основной, масштаб 1.0; №2 1280×1024 в (1920, 0).\n- Окно рабочего контекста: window_id 77 — gedit «a.txt», x=10 y=20 w=800 h=600. Этот window_id сразу передавай в look_at_screen и focus_window.",
    );
  });
});

describe("capability gaps", () => {
  it.each([
    ["Включи видео на телефоне", "other_device", "other_device"],
    ["включи видео на ТВ", "other_device", "other_device"],
    ["Выключи тв в спальне", "other_device", "other_device"],
    ["Вставь ТВЕРДЫЙ знак в документ", "other_device", null],
    ["Включи видео на телефоне", null, null],
    ["Отправь этот файл на телефон", "other_device", null],
    ["Как подключить телефон к компьютеру?", "other_device", null],
    ["Ответь мне голосом", "voice_reply", "voice_reply"],
    ["Просыпайся на своё имя", "wake_word", "wake_word"],
  ])("%s with triage %s → %s", (request, cannot, gap) => {
    expect(capabilityGap(cannot, request)).toBe(gap);
  });

  it("the instruction names what the assistant cannot do", () => {
    expect(capabilityGapBlock("voice_reply")).toMatch(/^Похоже, человек просит то, чего ты не умеешь\. Отвечать голосом ВЕЛОРА не умеет/);
  });
});
