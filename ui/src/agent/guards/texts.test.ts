// The runner's words to the model and to the person, character for character: a shortened text
// silently drops behaviour (stuck screen work that never offers the person to take over).

import { describe, expect, it } from "vitest";
import { LoopGuard, MONEY_POLICY_TEXT, NARRATION_NUDGE_TEXT, NarrationNudge } from ".";
import { INSTALL_REPEAT_TEXT, PLAN_PREVIEW_TEXT, RENAME_PREVIEW_TEXT, defaultMailProvider, mailActionOff } from "../admission";
import { dictionaryFor } from "../../i18n/language";

function clicks(n: number) {
  const guard = new LoopGuard();
  const args = { x: 100.4, y: 200.6 };
  for (let i = 0; i < n; i++) guard.record("mouse_click", args, `mouse_click:${i}`);
  return { guard, args };
}

function reads(n: number) {
  const guard = new LoopGuard();
  for (let i = 0; i < n; i++) guard.record("look_at_screen", {}, `look_at_screen:${i}`);
  return guard;
}

describe("texts to the model", () => {
  it.each<[string, () => unknown, unknown]>([
    [
      "the third click at one point",
      () => {
        const { guard, args } = clicks(2);
        return guard.block("mouse_click", args);
      },
      {
        reason:
          "Ты уже 2 раза нажимала ровно в точку (100.4, 200.6), и это ничего не дало. Значит неверна координата, а не действие: повтор её не исправит. Уточни цель — look_at_screen с region 400×300 вокруг этой точки — и кликай по новым координатам. Если цель не находится и там, открой объект иначе: правый клик по ссылке и «Копировать ссылку», клавиатура, меню приложения. Если и это не выходит — предложи человеку перехватить управление (ask_user): он сделает этот шаг сам и ответит «готово», а ты продолжишь с того, что увидишь на экране.",
        note: "Нажимала в эту точку уже 2 раза без результата — ищу цель иначе.",
        stuck: true,
      },
    ],
    [
      "the sixth screen read without action",
      () => reads(5).block("look_at_screen", {}),
      {
        reason:
          "Это 6-е чтение экрана подряд без единого действия. Вопросами ты нужного не находишь — значит его нет там, где ты смотришь, или названо оно иначе. Сделай одно из трёх: действуй по тому, что уже видно; посмотри другое окно (list_windows → focus_window); или спроси пользователя (ask_user), где искать, — или предложи ему перехватить управление и сделать этот шаг самому. Смотреть на экран снова можно будет после любого из них.",
        note: "Смотрела на экран 5 раз подряд без действий — меняю подход.",
        stuck: true,
      },
    ],
    [
      "a click after a scroll",
      () => {
        const guard = new LoopGuard();
        guard.record("mouse_scroll", {}, "s");
        return guard.block("mouse_click", { x: 1, y: 2 });
      },
      {
        reason: "После прокрутки экран сдвинулся, и координаты прошлого чтения указывают уже в другое место. Сначала look_at_screen, потом клик по координатам из его targets.",
        note: "После прокрутки экран сдвинулся — прежде чем нажимать, смотрю на него заново.",
        stuck: false,
      },
    ],
    [
      "the second click at one point",
      () => {
        const { guard, args } = clicks(2);
        return guard.warning("mouse_click", args, "k");
      },
      "Это уже второй клик в ту же точку. Если экран не изменился — координата неверна: уточни её через look_at_screen с region 400×300 вокруг цели. Третий такой же клик будет отклонён.",
    ],
    [
      "the fourth screen read",
      () => reads(4).warning("look_at_screen", {}, "k"),
      "Это 4-е чтение экрана подряд без единого действия. Не переспрашивай теми же словами: либо действуй по увиденному, либо ищи объект в другом окне, либо спроси пользователя. После 5-го подряд чтение экрана будет отклонено.",
    ],
    [
      "the third identical call",
      () => {
        const guard = new LoopGuard();
        for (let i = 0; i < 3; i++) guard.record("read_file", { path: "/a" }, "read_file:a");
        return guard.warning("read_file", { path: "/a" }, "read_file:a");
      },
      "Вызов read_file с этими же аргументами — уже 3-й за задачу, его результат есть выше. Если с тех пор ничего не менялось, повтор вернёт то же самое: используй полученное или смени подход. Если состояние менялось (файл переписан, данные обновились), перечитать — нормально.",
    ],
    [
      "the same error a third time",
      () => {
        const guard = new LoopGuard();
        guard.failure("write_file", "k1", "Файл занят");
        guard.failure("write_file", "k2", "Файл занят");
        return guard.failure("write_file", "k3", "Файл занят");
      },
      {
        notice:
          "Та же ошибка у write_file уже 3-й раз — с разными аргументами. Значит, дело не в аргументах, а в подходе или окружении (файл занят другой программой, нет доступа, нет нужной программы): не повторяй приём, выбери другой путь или скажи человеку, что мешает.",
        escalate: false,
      },
    ],
    ["the narration nudge", () => NARRATION_NUDGE_TEXT, "Человек давно не видел от тебя ни слова и не понимает, что происходит. В следующем ответе вместе с вызовом напиши одну короткую фразу для него: что сейчас делаешь и зачем."],
    [
      "rename before its preview",
      () => RENAME_PREVIEW_TEXT,
      "Переименование не выполнено: сначала вызови batch_rename без apply, покажи план пользователю через ask_user (варианты «Переименовать» и «Не надо») и только после его согласия повтори с apply=true.",
    ],
    [
      "a file plan before its preview",
      () => PLAN_PREVIEW_TEXT,
      "Раскладка не выполнена: сначала вызови apply_file_plan без apply, покажи план пользователю через ask_user (варианты: сделать так / изменить / не надо) и только после ответа повтори с apply=true и тем же списком.",
    ],
    [
      "an install that failed before",
      () => INSTALL_REPEAT_TEXT,
      "Эта программа в задаче уже не поставилась. Снова ставить — только если человек сам хочет: спроси через ask_user, готов ли он нажать «Да» в окне Windows (оно закрывается само примерно через 2 минуты). Иначе сделай без программы или честно скажи в итоге, чего не хватает.",
    ],
    [
      "money",
      () => MONEY_POLICY_TEXT,
      "Отклонено политикой: платежи, переводы и вход в банк-клиенты агент не выполняет. Скажи пользователю об этом одной фразой и предложи то, что можешь: проверить реквизиты (validate_ids), подготовить платёжное поручение или текст письма.",
    ],
  ])("%s", (_title, make, expected) => {
    expect(make()).toEqual(expected);
  });

  it("the same failure escalates at the fifth time", () => {
    const guard = new LoopGuard();
    const seen = [1, 2, 3, 4, 5].map((i) => guard.failure("write_file", `k${i}`, "Файл занят")?.escalate ?? null);
    expect(seen).toEqual([null, null, false, false, true]);
  });
});

describe("the narration nudge", () => {
  // Counted by the tool's group: open_url and connect_browser are browser tools by group, not by name.
  it.each<[string[], boolean]>([
    [["open_url", "connect_browser", "open_url", "connect_browser", "open_url", "connect_browser"], true],
    [["mouse_click", "browser_open", "look_at_screen", "list_windows", "browser_click", "keyboard_type"], true],
    [["mouse_click", "browser_open", "look_at_screen", "list_windows", "browser_click", "read_file"], false],
  ])("six silent steps of %j: %s", (names, nudged) => {
    expect(new NarrationNudge().ran(names)).toBe(nudged);
  });
});

describe("texts to the person at a checkpoint", () => {
  const t = dictionaryFor("ru").run;
  it.each<[string, string]>([
    [t.costCheckpoint.noteWithStep("5 мин", 300000) + " " + t.costCheckpoint.balanceLeft(1200),
      "Работаю над ней 5 мин. Если продолжить, снова спрошу, когда она потратит ещё 300 тыс кредитов. На счету осталось 1,2 тыс кредитов."],
    [t.costCheckpoint.continuedDetail(300000), "Следующий вопрос — когда задача потратит ещё 300 тыс кредитов."],
    [t.loopCheckpoint.noProgressTitle(4), "Последние 4 шага не дали результата. Продолжать?"],
    [t.loopCheckpoint.continuedNoProgress(4), "Снова спрошу, если ещё 4 шага подряд не дадут результата."],
    [t.loopCheckpoint.continuedNoProgress(5), "Снова спрошу, если ещё 5 шагов подряд не дадут результата."],
    [t.costCheckpoint.stopped(1500), "Остановила задачу по вашему решению: она потратила 1,5 тыс кредитов."],
  ])("%s", (actual, expected) => {
    expect(actual.replace(/[\u00a0\u202f]/g, " ")).toBe(expected);
  });
});

describe("the mail switch follows the user's default mailbox", () => {
  const integrations = { actions: { "mailru.send": false } };
  it.each<[string, Array<{ provider: string; default: boolean }> | null, boolean]>([
    ["no mailbox known: the fixed fallback provider", null, false],
    ["a default mail.ru box", [{ provider: "yandex", default: false }, { provider: "mailru", default: true }], true],
    ["a default yandex box", [{ provider: "yandex", default: true }], false],
  ])("%s", (_title, connections, off) => {
    expect(mailActionOff("email_send", integrations, defaultMailProvider(connections))).toBe(off);
  });
});
