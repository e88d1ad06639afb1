// The common section of the Russian interface dictionary.

export const common = {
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
    options: {
      system: "Как в системе",
      ru: "Русский",
      en: "English",
    },
  },
};
