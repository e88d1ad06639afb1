// Screen, mouse and keyboard tools.

import { bool, defineTool, num, oneOf, record, str, strings, type ToolDefinition } from "../schema";

const BUTTON = ["left", "right", "middle"];

const region = () =>
  record(
    { x: num(), y: num(), width: num(), height: num() },
    ["x", "y", "width", "height"],
    "Область в точках экрана; вместе с window_id — от левого верхнего угла окна",
  );

export function computerTools(): ToolDefinition[] {
  return [
    defineTool(
      "get_screen_size",
      "safe",
      "Размеры и положение всех дисплеев. Вызывай первым, до любой работы с экраном.",
      {},
      [],
      { group: "computer", stage: "lookAround", readOnly: true },
    ),
    defineTool(
      "list_windows",
      "safe",
      "Открытые окна с приложением, заголовком, window_id и границами, от переднего к заднему; app_contains фильтрует по приложению, include_offscreen и include_system расширяют список.",
      {
        app_contains: str("Часть имени приложения"),
        include_offscreen: bool("Включить окна за пределами экрана"),
        include_system: bool("Включить системные окна"),
      },
      [],
      { group: "computer", stage: "lookAround", readOnly: true },
    ),
    defineTool("get_active_window", "safe", "Окно на переднем плане.", {}, [], { group: "computer", stage: "lookAround", readOnly: true }),
    defineTool(
      "take_screenshot",
      "safe",
      "Сними экран, окно (window_id) или область (region; вместе с window_id область считается от левого верхнего угла окна) в файл; возвращает путь, click_origin и point_scale для перевода координат изображения в точки экрана; display выбирает дисплей, max_width ограничивает ширину изображения.",
      {
        display: num("Номер дисплея"),
        window_id: num("Окно"),
        region: region(),
        max_width: num("Наибольшая ширина изображения"),
      },
      [],
      { group: "computer", stage: "lookAtScreen" },
    ),
    defineTool(
      "look_at_screen",
      "confirm",
      "Модель зрения смотрит на экран и отвечает на question (что видно, где элемент); возвращает targets с готовыми click_x и click_y для mouse_click. Снимок отправляется модели, поэтому снимай окно или область, а не весь экран, где только можно (область относительно окна — как в take_screenshot). В Windows сначала ui_tree, а текст читай через ui_read_text, а не снимком.",
      {
        question: str("Вопрос"),
        display: num("Номер дисплея"),
        window_id: num("Окно"),
        region: region(),
      },
      ["question"],
      { group: "computer", stage: "lookAtScreen" },
    ),
    defineTool(
      "ui_tree",
      "safe",
      "Дерево элементов окна (window_id из list_windows или из контекста задачи) через интерфейс специальных возможностей Windows: для каждого элемента роль, имя, значение, состояние, element_id и центр click_x, click_y в точках экрана — их можно передать в mouse_click как есть. depth по умолчанию 6, max_elements по умолчанию 400, roles ограничивает роли (button, edit, text, list, listitem, menu, menuitem, tab, checkbox, combobox, table, cell, tree, treeitem, window, pane, document). Вызывай до look_at_screen; пустое или безымянное дерево значит, что программа без поддержки специальных возможностей, — только тогда зрение.",
      {
        window_id: num("Окно"),
        depth: num("Глубина; по умолчанию 6"),
        max_elements: num("Наибольшее число элементов; по умолчанию 400"),
        roles: strings("Роли"),
      },
      ["window_id"],
      { group: "computer", stage: "inspectWindow" },
    ),
    defineTool(
      "ui_find",
      "safe",
      "Найди элементы окна по name (часть имени, без учёта регистра), role или automation_id; возвращает поля ui_tree, не больше limit элементов (по умолчанию 20).",
      {
        window_id: num("Окно"),
        name: str("Часть имени"),
        role: str("Роль"),
        automation_id: str("AutomationId"),
        limit: num("Наибольшее число; по умолчанию 20"),
      },
      ["window_id"],
      { group: "computer", stage: "inspectWindow" },
    ),
    defineTool(
      "ui_click",
      "confirm",
      "Задействуй элемент по element_id из ui_tree или ui_find: action \"invoke\" (кнопка; по умолчанию), \"toggle\" (флажок), \"select\" (элемент списка или вкладка), \"expand\" или \"collapse\" (дерево или меню), \"focus\", \"click\" (щелчок мышью в центр элемента — для элементов без шаблонов автоматизации). label — имя элемента для карточки разрешения. После — перечитай окно и убедись, что изменение произошло.",
      {
        window_id: num("Окно"),
        element_id: str("Элемент"),
        label: str("Имя элемента для карточки разрешения"),
        action: oneOf(["invoke", "toggle", "select", "expand", "collapse", "focus", "click"], "Действие; по умолчанию invoke"),
      },
      ["window_id", "element_id"],
      { group: "computer", stage: "clickInWindow" },
    ),
    defineTool(
      "ui_set_value",
      "confirm",
      "Задай значение поля по element_id через шаблон значения специальных возможностей: текст попадает сразу, независимо от клавиатуры и раскладки. Если поле отказывает (ошибка о нет шаблона значения) — ui_click с \"focus\", затем keyboard_type. label — имя поля для карточки разрешения; после — перечитай поле: некоторые программы принимают ввод только по Enter или Tab.",
      {
        window_id: num("Окно"),
        element_id: str("Элемент"),
        value: str("Значение"),
        label: str("Имя поля для карточки разрешения"),
      },
      ["window_id", "element_id", "value"],
      { group: "computer", stage: "fillField" },
    ),
    defineTool(
      "ui_read_text",
      "safe",
      "Прочитай текст окна или элемента через текстовый шаблон специальных возможностей без снимка экрана: документ в редакторе, страницу в браузере пользователя, длинное поле — целиком. element_id выбирает элемент (без него — всё окно: тексты документов и полей, имена элементов); max_chars ограничивает длину (по умолчанию 20 000). Если дерево не даёт текста — следующий шаг look_at_screen.",
      {
        window_id: num("Окно"),
        element_id: str("Элемент"),
        max_chars: num("Наибольшая длина; по умолчанию 20 000"),
      },
      ["window_id"],
      { group: "computer", stage: "readWindow" },
    ),
    defineTool(
      "focus_window",
      "confirm",
      "Выведи окно на передний план по window_id или по части имени приложения (app).",
      { window_id: num("Окно"), app: str("Часть имени приложения") },
      [],
      { group: "computer", stage: "focusWindow" },
    ),
    defineTool(
      "mouse_move",
      "safe",
      "Передвинь указатель в точку экрана (координаты в точках, не в пикселях снимка).",
      { x: num("X в точках"), y: num("Y в точках") },
      ["x", "y"],
      { group: "computer", stage: "mouse" },
    ),
    defineTool(
      "mouse_click",
      "confirm",
      "Щёлкни в точке экрана; button по умолчанию \"left\".",
      { x: num("X в точках"), y: num("Y в точках"), button: oneOf(BUTTON, "Кнопка") },
      ["x", "y"],
      { group: "computer", stage: "mouse" },
    ),
    defineTool(
      "mouse_double_click",
      "confirm",
      "Двойной щелчок в точке экрана.",
      { x: num("X в точках"), y: num("Y в точках"), button: oneOf(BUTTON, "Кнопка") },
      ["x", "y"],
      { group: "computer", stage: "mouse" },
    ),
    defineTool(
      "mouse_drag",
      "confirm",
      "Перетащи с зажатой кнопкой из одной точки в другую.",
      {
        from_x: num("Откуда, X"),
        from_y: num("Откуда, Y"),
        to_x: num("Куда, X"),
        to_y: num("Куда, Y"),
        button: oneOf(BUTTON, "Кнопка"),
      },
      ["from_x", "from_y", "to_x", "to_y"],
      { group: "computer", stage: "mouse" },
    ),
    defineTool(
      "mouse_scroll",
      "safe",
      "Прокрути колесом; без x и y — там, где сейчас указатель.",
      {
        x: num("X в точках"),
        y: num("Y в точках"),
        direction: oneOf(["up", "down", "left", "right"], "Направление"),
        amount: num("Насколько"),
      },
      [],
      { group: "computer", stage: "mouse" },
    ),
    defineTool(
      "keyboard_type",
      "confirm",
      "Набери текст в активном поле при любой раскладке; press_enter true нажимает Enter после текста (отправить или искать).",
      { text: str("Текст"), press_enter: bool("Нажать Enter после текста") },
      ["text"],
      { group: "computer", stage: "keyboard" },
    ),
    defineTool(
      "keyboard_press",
      "confirm",
      "Нажми одну клавишу: enter, tab, escape, backspace, up, down, left, right, home, end, pageup, pagedown, f1–f12, букву или цифру, с необязательными modifiers; pause и insert есть только в Windows.",
      { key: str("Клавиша"), modifiers: strings("Модификаторы") },
      ["key"],
      { group: "computer", stage: "keyboard" },
    ),
    defineTool(
      "keyboard_hotkey",
      "dangerous",
      "Нажми сочетание клавиш: keys — модификаторы и последней клавиша, например cmd, затем c.",
      { keys: strings("Модификаторы и клавиша") },
      ["keys"],
      { group: "computer", stage: "keyboard" },
    ),
  ];
}
