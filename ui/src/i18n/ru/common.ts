// The common section of the Russian interface dictionary.

import { ruh as h } from "../helpers";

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
  // A record section's task whose writes were all refused: said beside the model's own words.
  records: {
    nothingWritten: (reason: string): string => `Ничего не записано: ${h.str(reason)}.`,
    reasons: {
      noAccounts: "нет ни одного счёта — добавьте его в «Счета и настройки»",
      dateMismatch: "названный день не совпал с датой",
      unconfirmed: "запись ждала вашего подтверждения",
      duplicate: "такая запись уже есть",
      doneBeforeRestart: "это уже записано до перезапуска задачи — второй раз не записываю",
      offline: "нет связи с сервером ВЕЛОРЫ",
      conflict: "запись успели изменить на другом устройстве",
      refused: "запись не прошла проверку",
    },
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
