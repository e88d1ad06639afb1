// The personal-records tools: finance, notes and calendar.

import { FINANCE_OPERATION } from "../blocks";
import {
  anyValue,
  bool,
  defineTool,
  int,
  list,
  oneOf,
  record,
  str,
  strings,
  type ArgSchema,
  type ToolDefinition,
} from "../schema";

export function financeTools(): ToolDefinition[] {
  return [
    defineTool(
      "finance_query",
      "safe",
      "Записи о финансах человека в приложении: итоги за период, посчитанные кодом в копейках, — не пересчитывай их. from и to — YYYY-MM-DD (по умолчанию текущий месяц); type \"expense\" (по умолчанию), \"income\" или \"all\"; group_by — category, month, day, counterparty или account; categories и accounts — по именам; text ищет по магазину и заметке. operations true добавляет операции с их id (для finance_edit); lists true — счета с валютой и остатком и список категорий; currency — валюта итогов (по умолчанию валюта выбранного счёта, иначе основная; другие валюты в итоги не входят); plans true — плановые платежи и прогноз остатков до to (или конца месяца) с plan_list — каждым действующим планом с id, следующим платежом и повтором; free true — сколько ещё можно потратить до конца месяца и в день (остатки плюс доходы минус плановые платежи минус неснижаемый остаток; обычные траты не вычитаются), short — нехватка.",
      {
        from: str("С даты, YYYY-MM-DD"),
        to: str("По дату, YYYY-MM-DD"),
        type: oneOf(["expense", "income", "all"], "Что считать; по умолчанию expense"),
        group_by: oneOf(["category", "month", "day", "counterparty", "account", "none"], "Группировка"),
        categories: strings("Категории"),
        accounts: strings("Счета"),
        text: str("Поиск по магазину и заметке"),
        currency: str("Валюта итогов"),
        operations: bool("Добавить операции с id"),
        lists: bool("Добавить счета и категории"),
        plans: bool("Добавить планы и прогноз"),
        free: bool("Сколько ещё можно потратить"),
      },
      [],
      { group: "finance", stage: "financeQuery", pathless: true, readOnly: true },
    ),
    defineTool(
      "finance_add",
      "safe",
      "Запиши операции в финансы человека, не больше 50 за вызов. Расход или доход в будущем (дата позже сегодняшней или repeat) становится планом. Пиши только то, что человек сказал; чего не хватает — спроси. Ответ needs_confirmation (суммы нет в сообщении человека или она больше 1 000 000 рублей) — задай один вопрос через ask_user и повтори с confirmed true. Сумма, впервые прочитанная с чека, тоже отвечает needs_confirmation с receipt_choices в качестве вариантов; если человек выбрал записывать чеки сразу — повтори с confirmed true и receipts \"always\".",
      {
        operations: list(FINANCE_OPERATION, "Операции", { minItems: 1, maxItems: 50 }),
        confirmed: bool("Человек подтвердил"),
        receipts: oneOf(["always"], "Записывать чеки сразу"),
      },
      ["operations"],
      { group: "finance", stage: "financeAdd", pathless: true },
    ),
    defineTool(
      "finance_edit",
      "safe",
      "Измени или удали финансовую запись по id. У операции (id из finance_query с operations true) меняются категория, сумма, дата, счёт, магазин и заметка. У плана (id из finance_query с plans true, список plan_list) — те же поля и repeat; date — следующий платёж (регулярный план перестраивает расписание от него); skip пропускает платежи этих дат и сохраняет повтор; until — последний платёж (пустой текст — без конца); правка плана меняет все его будущие платежи. delete true удаляет операцию или весь план — только по просьбе человека. Новая сумма, которой нет в сообщении человека, отвечает needs_confirmation, как в finance_add.",
      {
        id: str("Id записи"),
        delete: bool("Удалить"),
        type: oneOf(["expense", "income"], "Тип"),
        amount: anyValue("Сумма"),
        category: str("Категория"),
        account: str("Счёт"),
        to_account: str("Счёт-получатель"),
        to_amount: anyValue("Сколько пришло на счёт-получатель"),
        date: str("Дата, YYYY-MM-DD"),
        time: str("Время, HH:MM"),
        counterparty: str("Магазин или получатель"),
        note: str("Заметка"),
        repeat: oneOf(["none", "week", "month", "year"], "Повтор плана"),
        skip: strings("Пропустить платежи этих дат"),
        until: str("Последний платёж; пустой текст — без конца"),
        confirmed: bool("Человек подтвердил"),
      },
      ["id"],
      { group: "finance", stage: "financeEdit", pathless: true },
    ),
    defineTool(
      "finance_account",
      "safe",
      "Счета человека: \"create\" — новый с name, currency (код ISO 4217; без неё — основная валюта), type и balance (если назван; для кредитной карты отрицательный); \"update\" — переименовать (new_name) или сменить тип или валюту (валюту — только у счёта без записей); \"archive\" и \"restore\". Счёт создаётся только по просьбе или с согласия человека; удаляет счёт только сам человек, на экране счетов и настроек. Остаток, взятый не из слов человека, отвечает needs_confirmation.",
      {
        action: oneOf(["create", "update", "archive", "restore"], "Действие"),
        name: str("Для create — имя нового счёта, иначе — какой счёт"),
        new_name: str("Новое имя"),
        type: oneOf(["card", "cash", "deposit", "other"], "Тип счёта"),
        currency: str("Код валюты ISO 4217"),
        balance: anyValue("Остаток"),
        confirmed: bool("Человек подтвердил"),
      },
      ["action", "name"],
      { group: "finance", stage: "financeAccount", pathless: true },
    ),
  ];
}

export function notesTools(): ToolDefinition[] {
  return [
    defineTool(
      "notes_query",
      "safe",
      "Найди заметки человека в приложении. Без id — список {id, title, snippet, updated, pinned}, не больше 10; text ищет слова в любой форме, pinned true — только закреплённые, trashed true — только в корзине (их можно вернуть). С id — заметка {id, title, body, length}; текст длиннее 8 000 символов приходит частями: offset — начальный символ, next_offset в ответе — следующий. Нашлась подходящая заметка — отвечай по ней и не ищи синонимы или файлы на компьютере.",
      {
        text: str("Слова для поиска"),
        id: str("Id заметки"),
        offset: int("Начальный символ", { minimum: 0 }),
        pinned: bool("Только закреплённые"),
        trashed: bool("Только в корзине"),
        limit: int("Сколько заметок", { minimum: 1, maximum: 10 }),
      },
      [],
      { group: "notes", stage: "notesQuery", pathless: true, readOnly: true },
    ),
    defineTool(
      "notes_add",
      "safe",
      "Новая заметка: text — словами и на языке человека, без перевода и пересказа; одна мысль, факт или дело — простым текстом, список из двух и более пунктов — строками «- [ ] пункт»; title из 2–4 слов; pinned. Дописать в существующую заметку на ту же тему — notes_edit с append; если подходящей нет — новая, никогда не чужой список.",
      {
        text: str("Текст заметки", { maxLength: 20000 }),
        title: str("Заголовок из 2–4 слов", { maxLength: 200 }),
        pinned: bool("Закрепить"),
      },
      ["text"],
      { group: "notes", stage: "notesWrite", pathless: true },
    ),
    defineTool(
      "notes_edit",
      "safe",
      "Измени заметку по id (из блока заметок в инструкциях или из notes_query; по заголовку не ищет): append добавляет все новые пункты одним вызовом, каждый с новой строки (в списке — пунктами; уже имеющийся пункт не повторяется, отмеченный возвращается в список); replace {find, with} заменяет кусок (find — точный фрагмент, встречающийся один раз); text заменяет весь текст (только для заметок до 8 000 символов); title; pinned; check {item, done} отмечает пункт списка по тексту; trash true убирает заметку в корзину на 30 дней; restore true возвращает её.",
      {
        id: str("Id заметки"),
        append: str("Что дописать"),
        replace: record({ find: str("Точный фрагмент"), with: str("Замена") }, ["find", "with"], "Замена фрагмента", true),
        text: str("Новый текст целиком", { maxLength: 20000 }),
        title: str("Заголовок", { maxLength: 200 }),
        pinned: bool("Закрепить"),
        check: record({ item: str("Текст пункта"), done: bool("Отмечен") }, ["item", "done"], "Отметить пункт списка", true),
        trash: bool("В корзину"),
        restore: bool("Вернуть из корзины"),
      },
      ["id"],
      { group: "notes", stage: "notesWrite", pathless: true },
    ),
  ];
}

const remind = (): ArgSchema =>
  list({ type: "integer", minimum: 0, maximum: 40320 }, "За сколько минут до начала напомнить, например 15 или 0 и 1440", {
    maxItems: 3,
  });

export function calendarTools(): ToolDefinition[] {
  return [
    defineTool(
      "calendar_query",
      "safe",
      "Календарь человека: события и дела по дням с их id (для calendar_edit). from и to — YYYY-MM-DD из календарной строки постановки задачи (по умолчанию сегодня и 7 дней вперёд); text ищет слова (без периода — на год вперёд); kinds [\"event\"] или [\"todo\"]; undated true добавляет дела без даты; free {minutes, from_time, to_time} ищет свободные окна такой длины (считает код). Просроченные дела приходят в overdue. Отвечай по ответу и не пересчитывай даты и дни недели.",
      {
        from: str("С даты, YYYY-MM-DD"),
        to: str("По дату, YYYY-MM-DD"),
        text: str("Слова для поиска"),
        kinds: list({ type: "string", enum: ["event", "todo"] }, "События и/или дела"),
        undated: bool("Добавить дела без даты"),
        free: record(
          {
            minutes: int("Длина окна в минутах", { minimum: 5, maximum: 1440 }),
            from_time: str("С какого времени, HH:MM"),
            to_time: str("До какого времени, HH:MM"),
          },
          ["minutes"],
          "Найти свободные окна",
          true,
        ),
      },
      [],
      { group: "calendar", stage: "calendarQuery", pathless: true, readOnly: true },
    ),
    defineTool(
      "calendar_add",
      "safe",
      "Запиши в календарь человека, не больше 20 записей за вызов: событие (kind \"event\") или дело (kind \"todo\"; без дня — дело без даты). День берётся из календарной строки постановки задачи, сам не вычисляй: date — YYYY-MM-DD; weekday — если человек назвал день недели, несовпадение отклоняется как date_mismatch; in_minutes — «через N минут» или «через час», без date и time; time — HH:MM только из слов человека. Конец (end_time или minutes) — только если назван; событие на несколько дней — date и end_date без времени. Собственное дело человека записывается делом, а не выполняется; деньги с датой — в finance_add, не в календарь. Ответ duplicate — ничего не записано (запись уже есть: перенеси или измени её через calendar_edit по id из ответа или скажи, что она уже есть); needs_confirmation или date_mismatch — ничего не записано: задай один вопрос через ask_user с вариантами из data.choices и повтори с confirmed true. written[].when — готовая строка для человека; day — записи этого дня, near — пересечение. remind — минуты до начала (например 15, или 0 и 1440).",
      {
        items: list(
          record(
            {
              kind: oneOf(["event", "todo"], "Событие или дело"),
              title: str("Название", { maxLength: 200 }),
              date: str("День, YYYY-MM-DD"),
              weekday: str("День недели, если человек его назвал"),
              time: str("Время начала, HH:MM"),
              end_time: str("Время конца, HH:MM"),
              end_date: str("Последний день многодневного события"),
              minutes: int("Длительность в минутах", { minimum: 1 }),
              in_minutes: int("Через сколько минут", { minimum: 1 }),
              all_day: bool("На весь день"),
              repeat: record(
                {
                  freq: oneOf(["day", "week", "month", "year"], "Частота"),
                  interval: int("Интервал", { minimum: 1, maximum: 99 }),
                  byDay: list({ type: "integer", minimum: 1, maximum: 7 }, "Дни недели, 1 — понедельник"),
                  until: str("До даты"),
                  count: int("Сколько раз", { minimum: 1, maximum: 999 }),
                },
                ["freq"],
                "Повтор",
                true,
              ),
              remind: remind(),
              place: str("Место", { maxLength: 200 }),
              note: str("Заметка", { maxLength: 2000 }),
            },
            ["kind", "title"],
            undefined,
            true,
          ),
          "Записи",
          { minItems: 1, maxItems: 20 },
        ),
        confirmed: bool("Человек подтвердил"),
      },
      ["items"],
      { group: "calendar", stage: "calendarWrite", pathless: true },
    ),
    defineTool(
      "calendar_edit",
      "safe",
      "Измени запись календаря по id (из строки только что записанного, календарного блока инструкций или calendar_query; по названию не ищет). Поправка сразу после записи меняет эту запись, а не добавляет новую. Поля — как в calendar_add; repeat null убирает повтор; date null делает дело без даты; время — только из слов человека. Относительные сдвиги (на час позже, на полчаса раньше, на день позже) — shift_minutes (60, -30, 1440), новое время считает календарь; при переносе end_time не передавай — длительность сохранится. done true — дело сделано (регулярное переходит к следующему разу), false — отменить; skip пропускает даты повтора; delete true удаляет насовсем, только по просьбе. Для регулярной записи правка или удаление требуют scope \"one\", \"following\" или \"all\" и occurrence (YYYY-MM-DD); без scope инструмент отказывает вопросом — задай его через ask_user. needs_confirmation и date_mismatch — как в calendar_add.",
      {
        id: str("Id записи"),
        date: anyValue("День, YYYY-MM-DD; null — дело без даты"),
        weekday: str("День недели"),
        time: str("Время начала, HH:MM"),
        end_time: str("Время конца, HH:MM"),
        end_date: str("Последний день"),
        minutes: int("Длительность в минутах", { minimum: 1 }),
        in_minutes: int("Через сколько минут", { minimum: 1 }),
        shift_minutes: int("Сдвиг в минутах, со знаком"),
        all_day: bool("На весь день"),
        title: str("Название", { maxLength: 200 }),
        place: str("Место", { maxLength: 200 }),
        note: str("Заметка", { maxLength: 2000 }),
        remind: remind(),
        repeat: anyValue("Правило повтора как в calendar_add; null убирает повтор"),
        done: bool("Сделано"),
        skip: strings("Пропустить даты повтора"),
        delete: bool("Удалить насовсем"),
        scope: oneOf(["one", "following", "all"], "Какие повторы менять"),
        occurrence: str("Дата повтора, YYYY-MM-DD"),
        confirmed: bool("Человек подтвердил"),
      },
      ["id"],
      { group: "calendar", stage: "calendarWrite", pathless: true },
    ),
  ];
}
