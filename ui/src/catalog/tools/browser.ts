// Browser tools, and the variant of browser_open used while a tab of the
// user's own browser is bound to the task.

import { locator } from "../blocks";
import { bool, defineTool, num, oneOf, str, strings, type ToolDefinition } from "../schema";

const OPEN_DESCRIPTION =
  "Открой URL во встроенном браузере агента (внутри приложения, без входов пользователя). Работает в фоне, человек страницу не видит; show true показывает её сразу — только если человек попросил открыть или показать страницу. Кроме http и https принимает file:// — локальная HTML-страница открывается так, без запуска сервера.";

export function browserTools(): ToolDefinition[] {
  return [
    defineTool(
      "browser_open",
      "safe",
      OPEN_DESCRIPTION,
      { url: str("Адрес"), show: bool("Показать страницу человеку сразу"), wait_for_idle: bool("Дождаться, пока страница успокоится") },
      ["url"],
      { group: "browser", stage: "openSite" },
    ),
    defineTool(
      "browser_show",
      "safe",
      "Покажи человеку текущую страницу встроенного браузера в панели приложения — только когда нужно: человек попросил увидеть результат на странице, или дальше без него нельзя (капча, подтверждение, выбор на самой странице); тогда сразу спроси через ask_user, что делать.",
      {},
      [],
      { group: "browser", stage: "browserShow" },
    ),
    defineTool(
      "open_url",
      "confirm",
      "Открой ссылку в обычном браузере пользователя, с его профилем и входами; окном дальше управляют инструменты экрана. Задачам, которым не нужны учётные записи пользователя, — browser_open.",
      { url: str("Адрес") },
      ["url"],
      { group: "browser", stage: "openSite" },
    ),
    defineTool(
      "browser_get_page",
      "safe",
      "Адрес, заголовок, текст и интерактивные элементы страницы с готовыми селекторами; max_elements ограничивает число элементов.",
      { max_elements: num("Наибольшее число элементов") },
      [],
      { group: "browser", stage: "browserRead" },
    ),
    defineTool("browser_click", "safe", "Щёлкни по элементу.", { ...locator() }, [], { group: "browser", stage: "browserClick" }),
    defineTool(
      "browser_type",
      "safe",
      "Введи text в поле; press_enter отправляет форму, append дописывает к содержимому поля вместо замены.",
      { ...locator(["text"]), text: str("Что ввести"), press_enter: bool("Нажать Enter"), append: bool("Дописать, а не заменить") },
      ["text"],
      { group: "browser", stage: "browserType" },
    ),
    defineTool(
      "browser_press_key",
      "safe",
      "Нажми клавишу (Enter, Escape, ArrowDown, Control+A…), при необходимости на найденном элементе.",
      { ...locator(), key: str("Клавиша") },
      ["key"],
      { group: "browser", stage: "browser" },
    ),
    defineTool("browser_hover", "safe", "Наведи указатель на элемент, чтобы открыть меню или подсказку.", { ...locator() }, [], { group: "browser", stage: "browserClick" }),
    defineTool(
      "browser_select",
      "safe",
      "Выбери значение (value) или значения (values) в элементе select; by_label true сопоставляет видимые подписи.",
      { ...locator(), value: str("Значение"), values: strings("Значения"), by_label: bool("Искать по видимой подписи") },
      [],
      { group: "browser", stage: "browser" },
    ),
    defineTool(
      "browser_scroll",
      "safe",
      "Прокрути страницу; to \"bottom\" с times больше 1 подгружает бесконечную ленту дальше.",
      {
        direction: oneOf(["up", "down"], "Направление"),
        to: oneOf(["top", "bottom"], "В начало или в конец"),
        amount: num("Насколько"),
        times: num("Сколько раз"),
      },
      [],
      { group: "browser", stage: "browserScroll" },
    ),
    defineTool(
      "browser_drag",
      "safe",
      "Перетащи один элемент на другой; каждый находится по селектору или тексту.",
      {
        from_selector: str("Селектор перетаскиваемого"),
        from_text: str("Текст перетаскиваемого"),
        to_selector: str("Селектор цели"),
        to_text: str("Текст цели"),
      },
      [],
      { group: "browser", stage: "browserClick" },
    ),
    defineTool(
      "browser_wait",
      "safe",
      "Дождись видимого text на странице (часть, без учёта регистра), элемента (селектор, роль с именем, подпись или placeholder), с state \"hidden\" — его исчезновения, или адреса, содержащего url_contains. Без условия ждёт, пока страница загрузится и перестанет меняться, и тайм-аут тогда не ошибка. timeout_ms по умолчанию 10 000, не больше 45 000.",
      {
        ...locator(),
        state: oneOf(["visible", "hidden"], "Появление или исчезновение"),
        url_contains: str("Часть адреса"),
        timeout_ms: num("Тайм-аут в мс; по умолчанию 10 000, не больше 45 000"),
      },
      [],
      { group: "browser", stage: "browserWait" },
    ),
    defineTool("browser_back", "safe", "Назад по истории.", {}, [], { group: "browser", stage: "browser" }),
    defineTool("browser_forward", "safe", "Вперёд по истории.", {}, [], { group: "browser", stage: "browser" }),
    defineTool("browser_reload", "safe", "Перезагрузи страницу.", {}, [], { group: "browser", stage: "browser" }),
    defineTool(
      "browser_new_tab",
      "safe",
      "Открой вкладку (по url, если он дан) и сделай её активной.",
      { url: str("Адрес") },
      [],
      { group: "browser", stage: "openSite" },
    ),
    defineTool("browser_list_tabs", "safe", "Открытые вкладки с их номерами.", {}, [], { group: "browser", stage: "browser" }),
    defineTool(
      "browser_switch_tab",
      "safe",
      "Переключись на вкладку по index или по части её адреса; после щелчка, открывшего всплывающее окно (opened_tab true в ответе щелчка), переключись на него.",
      { index: num("Номер вкладки"), url_contains: str("Часть адреса") },
      [],
      { group: "browser", stage: "browser" },
    ),
    defineTool(
      "browser_close_tab",
      "safe",
      "Закрой вкладку, по умолчанию активную.",
      { index: num("Номер вкладки") },
      [],
      { group: "browser", stage: "browser" },
    ),
    defineTool(
      "browser_screenshot",
      "safe",
      "Сохрани снимок страницы в локальный файл и верни путь; full_page снимает всю страницу. Крайнее средство проверить, как страница выглядит, а не способ её прочитать (текст и элементы — из browser_get_page).",
      { ...locator(), full_page: bool("Вся страница") },
      [],
      { group: "browser", stage: "browser" },
    ),
    defineTool(
      "browser_extract",
      "safe",
      "Извлеки текст, HTML, таблицы или атрибут по CSS-селектору: mode \"text\", \"html\", \"table\" или \"attribute\" (с attribute).",
      {
        selector: str("CSS-селектор"),
        frame_url: str("Часть адреса iframe"),
        mode: oneOf(["text", "html", "table", "attribute"], "Что извлечь"),
        attribute: str("Имя атрибута"),
      },
      [],
      { group: "browser", stage: "browser" },
    ),
    defineTool(
      "browser_get_network_summary",
      "safe",
      "Ошибки консоли, неудачные запросы и диалоги текущей страницы — когда действие не дало ожидаемого результата; limit, clear.",
      { limit: num("Наибольшее число записей"), clear: bool("Очистить после чтения") },
      [],
      { group: "browser", stage: "browser" },
    ),
    defineTool(
      "browser_get_cookies_metadata",
      "safe",
      "Сводка по cookies: домены, количество, флаги; никогда не их значения.",
      {},
      [],
      { group: "browser", stage: "browser" },
    ),
    defineTool(
      "browser_download",
      "confirm",
      "Скачай файл после щелчка по найденному элементу в destination.",
      { ...locator(), destination: str("Папка или путь файла") },
      ["destination"],
      { group: "browser", stage: "browser", opens: true },
    ),
    defineTool(
      "browser_upload",
      "dangerous",
      "Загрузи локальный файл (path) на веб-страницу через найденное поле выбора файла или кнопку загрузки рядом с ним.",
      { ...locator(), path: str("Путь к файлу") },
      ["path"],
      { group: "browser", stage: "browser" },
    ),
    defineTool(
      "connect_browser",
      "confirm",
      "Подключи собственный браузер человека, чтобы агент работал под его входами: ставится расширение ассистента из папки приложения. Ответ connected true — уже подключён; иначе инструмент открывает окно браузера и возвращает steps, которые ты проходишь инструментами экрана; needs_beta — нужна бета-версия Яндекс Браузера, спроси человека. Повторный вызов после шагов ждёт подключения до 20 с. browser передавай, только если человек назвал браузер.",
      { browser: oneOf(["yandex", "chrome", "edge", "opera"], "Браузер") },
      [],
      { group: "browser", stage: "connectBrowser", pathless: true },
    ),
  ];
}

/** browser_open while a tab of the user's browser is bound to the task. */
export const BROWSER_OPEN_WITH_USER_TAB: ToolDefinition = defineTool(
  "browser_open",
  "safe",
  "Открой URL. По умолчанию страница открывается во встроенном браузере агента (внутри приложения, без входов человека, в фоне). where \"user\" открывает её в браузере человека под его входами — отдельной вкладкой рядом с его вкладками, тоже в фоне; следующие вызовы browser_ задачи работают в этой вкладке, пока страница не будет снова открыта без where. show true показывает страницу сразу — только если человек попросил. Встроенный браузер принимает и file:// адреса.",
  {
    url: str("Адрес"),
    where: oneOf(["builtin", "user"], "builtin — встроенный браузер; user — браузер человека"),
    show: bool("Показать страницу человеку сразу"),
    wait_for_idle: bool("Дождаться, пока страница успокоится"),
  },
  ["url"],
  { group: "browser", stage: "openSite" },
);
