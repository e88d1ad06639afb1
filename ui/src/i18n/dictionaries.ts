// The interface texts in both languages. Both dictionaries carry exactly the
// same paths; a text is read from the dictionary of the effective language.
// Screens add their sections here as they are built.

export const ru = {
  common: {
    product: "ВЕЛОРА",
    actions: {
      ok: "Хорошо",
      cancel: "Отмена",
      close: "Закрыть",
      save: "Сохранить",
      retry: "Повторить",
      continue: "Продолжить",
      back: "Назад",
      done: "Готово",
      open: "Открыть",
      copy: "Скопировать",
      copied: "Скопировано",
      delete: "Удалить",
      more: "Подробнее",
    },
    language: {
      title: "Язык",
      hint: "Язык интерфейса. ВЕЛОРА отвечает на языке, на котором вы пишете.",
      options: { system: "Как в системе", ru: "Русский", en: "English" },
    },
  },
  chat: {
    app: { loading: "Загрузка" },
    titles: { newTask: "Новая задача" },
    errors: {
      codes: { not_desktop: "ВЕЛОРА работает только в приложении на компьютере." },
    },
    crash: {
      title: "Что-то пошло не так",
      panelBody: "Панель ВЕЛОРЫ столкнулась с ошибкой.",
      windowBody:
        "ВЕЛОРА столкнулась с ошибкой и не может показать окно. История чатов сохранена; если шла задача, её придётся запустить заново.",
      restarting: "Перезапускаю…",
      restart: "Перезапустить окно",
    },
    window: { minimize: "Свернуть", close: "Закрыть" },
  },
  panel: {
    window: { title: "ВЕЛОРА", menuTitle: "ВЕЛОРА · меню" },
    overlay: { status: "ВЕЛОРА управляет компьютером" },
  },
};

export type Dictionary = typeof ru;

export const en: Dictionary = {
  common: {
    product: "VELORA",
    actions: {
      ok: "OK",
      cancel: "Cancel",
      close: "Close",
      save: "Save",
      retry: "Retry",
      continue: "Continue",
      back: "Back",
      done: "Done",
      open: "Open",
      copy: "Copy",
      copied: "Copied",
      delete: "Delete",
      more: "Details",
    },
    language: {
      title: "Language",
      hint: "Interface language. VELORA replies in the language you write in.",
      options: { system: "System default", ru: "Русский", en: "English" },
    },
  },
  chat: {
    app: { loading: "Loading" },
    titles: { newTask: "New task" },
    errors: {
      codes: { not_desktop: "VELORA only works in the desktop app." },
    },
    crash: {
      title: "Something went wrong",
      panelBody: "The VELORA panel ran into an error.",
      windowBody:
        "VELORA ran into an error and can't show the window. Your chat history is saved; if a task was running, you'll need to start it again.",
      restarting: "Restarting…",
      restart: "Restart window",
    },
    window: { minimize: "Minimize", close: "Close" },
  },
  panel: {
    window: { title: "VELORA", menuTitle: "VELORA · menu" },
    overlay: { status: "VELORA is using your computer" },
  },
};
