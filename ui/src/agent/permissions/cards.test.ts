import { beforeAll, describe, expect, it } from "vitest";
import { loadLanguage } from "../../i18n/language";
import { permissionCard, userBrowserCard, type CardContext } from "./cards";

// English texts are checked here, not the loading of the language.
beforeAll(() => loadLanguage("en"));

const NBSP = "\u00a0";
const windows = [
  { id: 7, app: "libreoffice", title: "Отчёт.odt — LibreOffice Writer", bounds: { x: 0, y: 0, width: 800, height: 600 } },
  { id: 8, app: "firefox", title: "Firefox", bounds: { x: 900, y: 0, width: 100, height: 100 } },
  { id: 9, app: "", title: "x".repeat(80), bounds: { x: 2000, y: 0, width: 10, height: 10 } },
];
const ctx: CardContext = { language: "ru", workspacePath: "/home/a/work", knownWindows: windows, currentBrowserUrl: "https://shop.example/cart" };
const card = (name: string, args: unknown = {}, context: CardContext = ctx) => permissionCard({ name, args }, context);
const title = (name: string, args: unknown = {}) => card(name, args).title;

// Every tool of the card table, its arguments and its Russian title.
const TITLES: Array<[string, Record<string, unknown>, string]> = [
  ["list_directory", { path: "/home/a/Документы/" }, "Посмотреть, что лежит в папке «Документы»"],
  ["search_files", { path: "/home/a" }, "Поискать файлы в папке «a»"],
  ["read_file", { path: "C:\\Users\\a\\report.txt" }, "Прочитать файл «report.txt»"],
  ["read_file", {}, "Прочитать файл"],
  ["read_pdf", { path: "/x/a.pdf" }, "Прочитать документ «a.pdf»"],
  ["csv_read", { path: "/x/a.csv" }, "Прочитать документ «a.csv»"],
  ["table_query", { path: "/x/t.xlsx" }, "Посчитать по таблице «t.xlsx»"],
  ["table_query_to_xlsx", { path: "/x/t.xlsx", output: "/x/o.xlsx" }, "Посчитать по таблице «t.xlsx» и сохранить итог в «o.xlsx»"],
  ["csv_to_xlsx", { path: "/x/a.csv", output: "/x/a.xlsx" }, "Перевести CSV «a.csv» в книгу «a.xlsx»"],
  ["duplicates_report", { path: "/x", output: "/x/r.xlsx" }, "Поискать одинаковые файлы в папке «x» и сохранить отчёт в «r.xlsx»"],
  ["remove_duplicates", { path: "/x" }, "Удалить лишние копии одинаковых по содержимому файлов в папке «x»"],
  ["write_file", { path: "/x/a.txt" }, "Сохранить файл «a.txt»"],
  ["edit_file", { path: "/x/a.txt", output: "  " }, "Изменить файл «a.txt»"],
  ["edit_file", { path: "/x/a.txt", output: "/x/b.txt" }, "Сохранить изменённую копию файла «b.txt»"],
  ["video_setup", {}, "Поставить Node.js и Remotion для роликов"],
  ["video_project", { path: "/v/p" }, "Создать проект ролика «p»"],
  ["video_preview", { path: "/v/p" }, "Отрендерить кадры ролика «p»"],
  ["video_render", { path: "/v/p" }, "Отрендерить ролик «p»"],
  ["create_xlsx", { path: "/x/a.xlsx" }, "Создать таблицу «a.xlsx»"],
  ["xlsx_edit", { path: "/x/a.xlsx" }, "Изменить таблицу «a.xlsx»"],
  ["xlsx_edit", { path: "/x/a.xlsx", output: "/x/b.xlsx" }, "Сохранить изменённую копию таблицы «b.xlsx»"],
  ["docx_edit", { path: "/x/a.docx", output: "/x/b.docx" }, "Сохранить заполненный документ «b.docx»"],
  ["docx_edit", { path: "/x/a.docx" }, "Изменить документ «a.docx»"],
  ["docx_compare", { from: "/x/1.docx", to: "/x/2.docx" }, "Сравнить документы «1.docx» и «2.docx»"],
  ["pdf_pages", { operation: "merge", destination: "/x/all.pdf" }, "Объединить PDF в «all.pdf»"],
  ["pdf_pages", { operation: "extract", path: "/x/a.pdf" }, "Вырезать страницы из «a.pdf»"],
  ["pdf_pages", { operation: "delete", path: "/x/a.pdf" }, "Убрать страницы из «a.pdf»"],
  ["pdf_pages", { operation: "split", path: "/x/a.pdf" }, "Разделить PDF «a.pdf» на файлы"],
  ["pdf_pages", { operation: "rotate", path: "/x/a.pdf" }, "Повернуть страницы «a.pdf»"],
  ["pdf_pages", { operation: "info", path: "/x/a.pdf" }, "Посмотреть страницы «a.pdf»"],
  ["csv_write", { path: "/x/a.csv" }, "Сохранить CSV «a.csv»"],
  ["create_docx", { path: "/x/a.docx" }, "Создать документ «a.docx»"],
  ["copy_file", { from: "/x/a", to: "/y/a" }, "Скопировать файл «a»"],
  ["move_file", { from: "/x/a", to: "/y/a" }, "Перенести файл «a»"],
  ["rename_file", { path: "/x/a.txt", new_name: " b.txt " }, "Переименовать «a.txt» в «b.txt»"],
  ["rename_file", { path: "/x/a.txt", new_name: "  " }, "Переименовать «a.txt»"],
  ["create_directory", { path: "/x/new" }, "Создать папку «new»"],
  ["extract_archive", { path: "/x/a.zip" }, "Распаковать архив «a.zip»"],
  ["file_info", { path: "/x/a" }, "Посмотреть сведения о «a»"],
  ["find_duplicates", { path: "/x" }, "Поискать одинаковые файлы в папке «x»"],
  ["batch_rename", { path: "/x", apply: true }, "Переименовать файлы в папке «x»"],
  ["batch_rename", { path: "/x" }, "Подготовить план переименования в папке «x»"],
  ["apply_file_plan", { apply: true, moves: [{}, {}, {}] }, "Разложить файлы по подтверждённому плану (3 шт.)"],
  ["apply_file_plan", {}, "Подготовить план раскладки файлов"],
  ["clipboard_read", {}, "Прочитать буфер обмена"],
  ["clipboard_write", { text: "x" }, "Положить текст в буфер обмена"],
  ["print_file", { path: "/x/a.pdf" }, "Распечатать «a.pdf»"],
  ["create_archive", { destination: "/x/a.zip" }, "Собрать архив «a.zip»"],
  ["delete_file", { path: "/x/a" }, "Убрать «a»"],
  ["restore_file_backup", { path: "/x/a", backup_id: "b" }, "Вернуть прежнюю версию файла «a»"],
  ["browser_download", {}, "Скачать файл из браузера"],
  ["browser_upload", { path: "/x/cv.pdf" }, "Отправить файл «cv.pdf»"],
  ["open_url", { url: "https://x.ru" }, "Открыть ссылку в вашем браузере"],
  ["connect_browser", {}, "Подключить ваш браузер к ВЕЛОРЕ"],
  ["open_application", { application: "/usr/bin/gimp" }, "Запустить «gimp»"],
  ["open_application", { application: "" }, "Запустить программу"],
  ["open_file", { path: "/x/a.pdf" }, "Открыть файл «a.pdf»"],
  ["open_folder", { path: "/x" }, "Открыть папку «x»"],
  ["run_command", { command: "ls" }, "Выполнить команду в терминале"],
  ["mouse_click", { x: 10, y: 10 }, "Клик в Libreoffice «Отчёт.odt — LibreOffice Writer»"],
  ["mouse_click", { x: 950, y: 50, button: "right" }, "Клик правой кнопкой в Firefox"],
  ["mouse_double_click", { x: 5000, y: 5000, button: "middle" }, "Двойной клик средней кнопкой по экрану"],
  ["look_at_screen", { window_id: 8 }, "Показать модели снимок Firefox"],
  ["look_at_screen", { region: { x: 0, y: 0, width: 1, height: 1 } }, "Показать модели снимок части экрана"],
  ["look_at_screen", {}, "Показать модели снимок всего экрана"],
  ["look_at_image", { path: "/x/shot.png" }, "Показать модели изображение «shot.png»"],
  ["look_at_image", {}, "Показать модели изображение из файла"],
  ["excel_open_books", {}, "Посмотреть, какие книги открыты в Excel"],
  ["word_open_docs", {}, "Посмотреть, какие документы открыты в Word"],
  ["excel_read", { range: "A1:B2", book: "C:\\b.xlsx" }, "Прочитать диапазон A1:B2 открытой книги Excel «b.xlsx»"],
  ["excel_read", {}, "Прочитать лист открытой книги Excel"],
  ["excel_apply", { book: "b.xlsx", operations: [{}, {}] }, "Изменить открытую книгу Excel «b.xlsx» (2 операций)"],
  ["word_edit", { operations: [{}] }, "Внести исправления в открытый документ Word"],
  ["excel_save", { format: "pdf", book: "b.xlsx" }, "Сохранить книгу Excel «b.xlsx» как PDF"],
  ["excel_save", { format: "csv" }, "Сохранить лист книги Excel как CSV"],
  ["excel_save", { output: "/x/копия.xlsx" }, "Сохранить книгу Excel как «копия.xlsx»"],
  ["excel_save", { book: "b.xlsx" }, "Сохранить книгу Excel «b.xlsx» на диск"],
  ["excel_print", { book: "b.xlsx" }, "Напечатать лист Excel «b.xlsx»"],
  ["excel_pivot", {}, "Построить сводную таблицу в книге Excel"],
  ["excel_chart", { book: "b.xlsx" }, "Добавить диаграмму в книгу Excel «b.xlsx»"],
  ["word_read", { scope: "selection", doc: "d.docx" }, "Прочитать выделенный фрагмент открытого документа Word «d.docx»"],
  ["word_read", {}, "Прочитать текст открытого документа Word"],
  ["word_compare", { from: "/1.docx", to: "/2.docx" }, "Сравнить в Word документы «1.docx» и «2.docx»"],
  ["word_save", { format: "pdf", doc: "d.docx" }, "Сохранить документ Word «d.docx» как PDF"],
  ["word_save", { output: "/x/new.docx" }, "Сохранить документ Word как «new.docx»"],
  ["word_save", {}, "Сохранить документ Word на диск"],
  ["word_print", { doc: "d.docx" }, "Напечатать документ Word «d.docx»"],
  ["convert_document", { path: "/x/a.docx", format: ".pdf" }, "Сохранить «a.docx» как PDF"],
  ["convert_document", { path: "/x/a.docx" }, "Сохранить «a.docx» в другом формате"],
  ["convert_file", { paths: ["/a.jpg", "/b.jpg", "/c.jpg"], action: "merge" }, "Собрать 3 файла в один PDF"],
  ["convert_file", { path: "/x/Фото", format: "zip" }, "Упаковать «Фото» в zip"],
  ["convert_file", { path: "/x/Фото", format: "webp" }, "Перевести файлы из «Фото» в WEBP"],
  ["convert_file", { path: "/x/a.mov", action: "compress", options: { target_mb: 25 } }, "Сжать «a.mov» до 25 МБ"],
  ["convert_file", { path: "/x/a.mov", action: "cut" }, "Вырезать кусок из «a.mov»"],
  ["convert_file", { path: "/x/a.mov", action: "extract_audio", format: "mp3" }, "Вытащить звук из «a.mov» в MP3"],
  ["convert_file", { path: "/x/a.mov", action: "frames" }, "Разложить «a.mov» на кадры"],
  ["convert_file", { path: "/x/a.png", action: "resize" }, "Уменьшить «a.png»"],
  ["convert_file", { paths: ["/x/a.heic"] }, "Перевести «a.heic» в другой формат"],
  ["install_program", { id: "ffmpeg" }, "Поставить программу?"],
  ["email_accounts", {}, "Посмотреть, какие ящики подключены"],
  ["email_folders", {}, "Посмотреть папки почтового ящика"],
  ["email_search", {}, "Поискать письма в ящике"],
  ["email_read", {}, "Прочитать письмо"],
  ["email_flag", {}, "Отметить письма в ящике"],
  ["email_get_attachment", { destination: "/x/Почта" }, "Сохранить вложение из письма «Почта»"],
  ["email_draft", { subject: " Счёт " }, "Подготовить черновик письма, тема «Счёт»"],
  ["email_send", { recipients: ["a@x.ru", "b@x.ru"], subject: "Счёт", attachments: ["/a.pdf"] }, "Отправить письмо a@x.ru, b@x.ru, тема «Счёт», 1 вложение"],
  ["email_send", { recipients: ["a@x.ru"], cc: "b@x.ru", bcc: ["c@x.ru"], attachments: ["/a", "/b"] }, "Отправить письмо a@x.ru и ещё 2, 2 вложений"],
  ["email_send", {}, "Отправить письмо по готовому черновику"],
  ["email_move", { ids: [1], folder: "Архив" }, "Убрать 1 письмо в «Архив»"],
  ["email_move", { ids: [1, 2] }, "Убрать 2 письма в другую папку"],
  ["ui_tree", { window_id: 7 }, "Прочитать элементы окна Libreoffice «Отчёт.odt — LibreOffice Writer»"],
  ["ui_find", {}, "Прочитать элементы окна программы"],
  ["ui_click", { window_id: 8, label: "OK" }, "Нажать «OK» в Firefox"],
  ["ui_click", {}, "Нажать элемент интерфейса в окне программы"],
  ["ui_set_value", { label: "Имя" }, "Заполнить поле «Имя» в окне программы"],
  ["ui_read_text", { window_id: 9 }, `Прочитать текст приложение «${"x".repeat(72)}…»`],
  ["mouse_drag", {}, "Перетащить мышью по экрану"],
  ["keyboard_type", { text: "привет", press_enter: true }, "Ввести текст: «привет» и нажать Enter"],
  ["keyboard_type", { text: "я".repeat(61) }, `Ввести текст: «${"я".repeat(60)}…»`],
  ["keyboard_type", {}, "Ввести текст в активное окно"],
  ["keyboard_hotkey", { keys: ["Command", "Q"] }, "Нажать CMD+Q"],
  ["keyboard_press", { key: "F4", modifiers: ["alt"] }, "Нажать ALT+F4"],
  ["keyboard_press", {}, "Нажать клавиши"],
  ["focus_window", { window_id: 8 }, "Переключиться на Firefox"],
  ["focus_window", { app: "gedit" }, "Переключиться на gedit"],
  ["focus_window", { window_id: 42 }, "Переключиться на окно 42"],
  ["calc", { expression: "1+1" }, "__description__"],
];

describe("card titles", () => {
  it("name the action and its object for every tool", () => {
    for (const [name, args, expected] of TITLES) {
      const got = title(name, args);
      if (expected === "__description__") expect(got.length, name).toBeGreaterThan(10);
      else expect(got, `${name} ${JSON.stringify(args)}`).toBe(expected);
    }
  });

  it("have an English text under every same key", () => {
    for (const [name, args] of TITLES) {
      const en = card(name, args, { ...ctx, language: "en" });
      expect(en.title, name).toMatch(/\S/);
      expect(en.title, name).not.toMatch(/undefined|null|\[object/);
      expect(en.note ?? "", name).not.toMatch(/undefined|\[object/);
    }
    const en = (name: string, args: unknown) => card(name, args, { language: "en" });
    expect(en("read_file", { path: "/x/a.txt" })).toMatchObject({ title: "Read the file “a.txt”", note: "No working folder is chosen, so I ask about every path." });
    expect(en("email_send", { recipients: ["a", "b", "c"], subject: "Hi" })).toMatchObject({
      title: "Send an email to a and 2 more, subject “Hi”",
      note: "The email will go to: a, b, c. A sent email can't be taken back.",
    });
    expect(en("look_at_screen", {}).note).toBe(`The model will see a screenshot of the whole screen${NBSP}— other windows too.`);
    expect(en("keyboard_hotkey", { keys: ["super", "q"] })).toMatchObject({ title: "Press CMD+Q", note: "The app will quit; unsaved data will be lost." });
  });

  it("a form submission and a site in the user's browser", () => {
    expect(card("browser_click", { text: "Оформить заказ" })).toMatchObject({
      title: "Отправить форму на сайте",
      note: "Данные уйдут на сайт shop.example. Отозвать отправленное нельзя.",
    });
    expect(card("browser_type", { press_enter: true }, { language: "ru" }).note).toBe(
      "Данные уйдут на открытую в браузере страницу — адрес неизвестен, проверьте окно браузера. Отозвать отправленное нельзя.",
    );
    expect(card("browser_upload", { path: "/a" }, { language: "ru", currentBrowserUrl: "about blank page" }).note).toBe("Файл уйдёт на страницу «about blank page».");
    expect(userBrowserCard({ name: "browser_get_page", args: { selector: "x" } }, "shop.example", ctx)).toEqual({
      title: "Работать на shop.example под вашим входом",
      note: "Открою сайт во вкладке рядом с вашими и буду работать там до конца задачи. Пароли не ввожу, оплату и банк не трогаю; отправку формы спрошу отдельно.",
      command: null,
      details: "browser_get_page\nselector: x",
    });
  });
});

describe("card notes", () => {
  it.each<[string, Record<string, unknown>, string | null]>([
    ["delete_file", { path: "/home/a" }, "Папка очень большая — перенос в хранилище копий займёт много времени."],
    ["delete_file", { path: "/home/a/x/y.txt" }, "Прежняя версия сохранится, файл можно вернуть."],
    ["restore_file_backup", { path: "/a" }, "Текущая версия файла тоже сохранится перед откатом."],
    ["look_at_screen", {}, `Модель увидит снимок всего экрана${NBSP}— и чужие окна тоже.`],
    ["look_at_screen", { window_id: 3 }, "Изображение уйдёт модели, чтобы я могла прочитать, что на нём."],
    ["run_command", { command: "rm -rf ~" }, "Команда затрагивает диск целиком или домашнюю папку, а вернуть изменения будет нечем."],
    ["run_command", { command: "killall gedit" }, `Закроются все окна программы, и ваши тоже${NBSP}— несохранённое пропадёт.`],
    ["run_command", { command: "gsettings set a b c" }, "Команда меняет настройки системы или программы (gsettings, dconf); сама эта правка не откатится."],
    ["run_command", { command: "cp a b" }, "Прежние версии файлов здесь не сохраняются: что команда изменит, вернуть не получится."],
    ["keyboard_hotkey", { keys: ["cmd", "q"] }, "Приложение закроется, несохранённые данные будут потеряны."],
    ["keyboard_hotkey", { keys: ["ctrl", "alt", "backspace"] }, "Выход из системы."],
    ["keyboard_hotkey", { keys: ["ctrl", "c"] }, null],
    ["mouse_click", { x: 1, y: 1 }, null],
    ["mouse_click", { x: -5, y: 1 }, "Какое окно окажется под курсором, я пока не знаю."],
    ["write_file", { path: "/home/a/work/x" }, "Это внутри вашей рабочей папки."],
    ["write_file", { path: "/home/a/x" }, "Это за пределами вашей рабочей папки."],
    ["list_directory", {}, null],
    ["email_move", { folder: "Корзина" }, "Письма переедут в «Корзину» провайдера — оттуда их можно вернуть."],
    ["email_move", { folder: "Неудалённые" }, "Письма переедут в другую папку того же ящика."],
    ["install_program", { id: "ffmpeg", reason: "Нужно для видео..." }, "Программы нет в каталоге ВЕЛОРЫ."],
    ["word_save", { format: "pdf" }, "Появится PDF рядом с документом; сам документ не меняется."],
    ["calc", {}, null],
  ])("%s %j", (name, args, expected) => {
    expect(card(name, args).note).toBe(expected);
  });

  it("a file tool without a working folder says why it asks", () => {
    expect(card("read_file", { path: "/x" }, { language: "ru" }).note).toBe("Рабочая папка не выбрана, поэтому я спрашиваю про каждый путь.");
  });

  // Without a working folder the home is open but for its hidden folders: the card gives that rule.
  it.each<[string, Record<string, unknown>, "ru" | "en", string]>([
    [
      "a source in a hidden folder",
      { path: "/home/u/Документы/итог.docx", source: "/home/u/.cache/черновик.md" },
      "ru",
      "Файл в скрытой папке — спрашиваю, прежде чем читать. Текст возьму из файла «/home/u/.cache/черновик.md».",
    ],
    [
      "a source in a hidden folder, in English",
      { path: "/home/u/Документы/итог.docx", source: "/home/u/.cache/черновик.md" },
      "en",
      "The file is in a hidden folder — I ask before reading it. The text will be taken from the file “/home/u/.cache/черновик.md”.",
    ],
    ["a document written into a hidden folder", { path: "/home/u/.local/итог.docx" }, "ru", "Это в скрытой папке — спрашиваю, прежде чем что-то в ней менять."],
    [
      "a source inside the home",
      { path: "/home/u/Документы/итог.docx", source: "/home/u/Документы/черновик.md" },
      "ru",
      "Рабочая папка не выбрана, поэтому я спрашиваю про каждый путь. Текст возьму из файла «/home/u/Документы/черновик.md».",
    ],
  ])("create_docx: %s", (_what, args, language, note) => {
    expect(card("create_docx", args, { language, homePath: "/home/u" }).note).toBe(note);
  });

  it("mail notes list the recipients and the start of the body", () => {
    const many = Array.from({ length: 11 }, (_, i) => `u${i}@x.ru`);
    const note = card("email_send", { recipients: many, bcc: ["z@x.ru"], body: ` ${"т".repeat(210)} ` }).note ?? "";
    expect(note).toContain("Письмо уйдёт: u0@x.ru, u1@x.ru");
    expect(note).toContain("Адресатов больше десяти — проверьте список.");
    expect(note).toContain("Есть скрытая копия.");
    expect(note).toContain(`Начало письма: «${"т".repeat(200)}…».`);
    expect(note.endsWith("Вернуть отправленное нельзя.")).toBe(true);
    expect(card("email_send", { body: "Привет" }).note).toBe("Уйдёт готовый черновик из папки «Черновики». Начало письма: «Привет». Вернуть отправленное нельзя.");
  });

  it("a send names the recipients found for it, and says where they come from when none were", () => {
    const reply = { reply_to: "42", reply_all: true, body: "Да" };
    const found = card("email_send", reply, { ...ctx, mailRecipients: ["boss@x.ru", "a@x.ru", "b@x.ru"] });
    expect(found.title).toBe("Отправить письмо boss@x.ru и ещё 2");
    expect(found.note).toBe("Письмо уйдёт: boss@x.ru, a@x.ru, b@x.ru. Начало письма: «Да». Вернуть отправленное нельзя.");
    expect(card("email_send", { draft_id: 7 }, { ...ctx, mailRecipients: ["x@y.ru"] }).note).toContain("Письмо уйдёт: x@y.ru.");
    expect(card("email_send", reply, { ...ctx, mailRecipients: null }).note).toContain("Это ответ всем: письмо уйдёт автору письма");
    expect(card("email_send", { ...reply, reply_all: false }).note).toContain("Это ответ: письмо уйдёт автору письма");
  });

  it("the video setup names where its downloads come from and that the browser is the system's", () => {
    for (const language of ["ru", "en"] as const) {
      const text = card("video_setup", {}, { language }).note ?? "";
      expect(text).toMatch(/npm/);
      expect(text).toMatch(/chromium-headless-shell/);
      expect(text).not.toMatch(/сайта Node\.js|Node\.js site/);
    }
  });

  it("a program of the install catalogue names its size and the system's packages", () => {
    const context: CardContext = { language: "ru", installCatalog: [{ id: "ffmpeg", title: "FFmpeg", sizeMb: 80 }] };
    const texts = card("install_program", { id: "FFmpeg", reason: "Чтобы сжать видео. " }, context);
    expect(texts.title).toBe("Поставить FFmpeg?");
    expect(texts.note).toMatch(/^Чтобы сжать видео\. Бесплатная программа, около 80.*ставится из пакетов системы\.$/);
    expect(texts.note).not.toMatch(/Homebrew|dmg/);
  });
});

describe("command and details", () => {
  it("shows the trimmed command, none for a blank one", () => {
    expect(card("run_command", { command: "  ls -la  " }).command).toBe("ls -la");
    expect(card("run_command", { command: "    " }).command).toBeNull();
    expect(card("write_file", { command: "ls" }).command).toBeNull();
  });

  it("lists arguments, cutting long values", () => {
    const details = card("write_file", { path: "/x/a.txt", content: "я".repeat(500), overwrite: true, meta: { a: [1] } }).details;
    expect(details).toBe(["write_file", "path: /x/a.txt", `content: ${"я".repeat(400)}…`, "overwrite: true", 'meta: {"a":[1]}'].join("\n"));
  });

  it("renders for missing, blank, non-text and huge arguments", () => {
    for (const args of [undefined, null, "text", [1, 2], { path: 5 }, { path: "   " }, { path: "/" }, { path: "x".repeat(100_000) }, { window_id: "7", x: "1" }]) {
      for (const [name] of TITLES) {
        const texts = permissionCard({ name, args }, ctx);
        expect(texts.title, `${name} ${String(args).slice(0, 20)}`).toMatch(/\S/);
        expect(texts.title).not.toMatch(/undefined/);
        expect(texts.details.length).toBeLessThan(1000);
      }
    }
    expect(permissionCard({ name: undefined as unknown as string, args: {} }, ctx).title).toMatch(/\S/);
  });
});
