// The icons a category can take: named icons in groups, with Russian labels and the words people
// search them by, the search over them and the suggestions for a category's name.

import { useState } from "react";

import {
  Baby, Banknote, Bike, Book, Briefcase, Bus, Car, CarTaxiFront, Cat, Coffee, Coins, CreditCard, Dog, Droplet, Dumbbell, Ellipsis, Film, Flame, Fuel, Gamepad2, Gift,
  GraduationCap, Hammer, Heart, House, Landmark, Music, Palette, PawPrint, Percent, PiggyBank, Pill, Pizza, Plane, Repeat, Scissors, Shirt, ShoppingCart, Smartphone, Sofa,
  Sparkles, Stethoscope, Ticket, Train, TrendingUp, Undo2, Utensils, Wallet, Wifi, Zap, type LucideIcon,
} from "lucide-react";

export interface IconEntry {
  name: string;
  label: string;
  keywords: readonly string[];
  Icon: LucideIcon;
}

export interface IconGroup {
  id: string;
  chip: string;
  title: string;
  keywords: readonly string[];
  icons: readonly IconEntry[];
}

const i = (name: string, Icon: LucideIcon, label: string, ...keywords: string[]): IconEntry => ({ name, Icon, label, keywords });

export const ICON_GROUPS: readonly IconGroup[] = [
  { id: "food", chip: "Еда", title: "Еда и кафе", keywords: ["еда", "продукты", "кафе"], icons: [
    i("shopping-cart", ShoppingCart, "Корзина", "продукты", "магазин", "супермаркет", "покупки"),
    i("coffee", Coffee, "Кофе", "кофе", "кафе", "кофейня", "чай"),
    i("utensils", Utensils, "Приборы", "ресторан", "обед", "ужин", "столовая"),
    i("pizza", Pizza, "Пицца", "пицца", "доставка", "фастфуд"),
  ] },
  { id: "transport", chip: "Транспорт", title: "Транспорт и поездки", keywords: ["транспорт", "поездки", "дорога"], icons: [
    i("bus", Bus, "Автобус", "автобус", "проезд", "метро", "транспорт"),
    i("car-taxi-front", CarTaxiFront, "Такси", "такси", "поездка"),
    i("car", Car, "Машина", "авто", "машина", "автомобиль", "парковка"),
    i("fuel", Fuel, "Заправка", "бензин", "топливо", "заправка", "авто"),
    i("train", Train, "Поезд", "поезд", "электричка", "билеты"),
    i("bike", Bike, "Велосипед", "велосипед", "самокат", "прокат"),
    i("plane", Plane, "Самолёт", "путешествия", "отпуск", "самолет", "перелет"),
  ] },
  { id: "home", chip: "Дом", title: "Дом и связь", keywords: ["дом", "квартира", "быт"], icons: [
    i("house", House, "Дом", "дом", "жкх", "жку", "квартира", "аренда"),
    i("sofa", Sofa, "Диван", "мебель", "интерьер", "ремонт"),
    i("hammer", Hammer, "Молоток", "ремонт", "инструменты", "стройка"),
    i("zap", Zap, "Молния", "электричество", "свет"),
    i("droplet", Droplet, "Капля", "вода", "водоснабжение"),
    i("flame", Flame, "Пламя", "газ", "отопление"),
    i("smartphone", Smartphone, "Телефон", "связь", "телефон", "мобильный"),
    i("wifi", Wifi, "Wi-Fi", "интернет", "wifi", "роутер"),
  ] },
  { id: "life", chip: "Жизнь", title: "Здоровье, семья и отдых", keywords: ["здоровье", "семья", "отдых", "досуг"], icons: [
    i("pill", Pill, "Таблетка", "аптека", "лекарства", "здоровье"),
    i("stethoscope", Stethoscope, "Врач", "врач", "клиника", "анализы", "здоровье"),
    i("heart", Heart, "Сердце", "любовь", "благотворительность", "свидание"),
    i("baby", Baby, "Ребёнок", "дети", "ребенок", "детское"),
    i("shirt", Shirt, "Футболка", "одежда", "обувь", "вещи"),
    i("scissors", Scissors, "Ножницы", "красота", "парикмахерская", "стрижка", "салон"),
    i("sparkles", Sparkles, "Блеск", "косметика", "уход", "красота"),
    i("dumbbell", Dumbbell, "Гантель", "спорт", "фитнес", "зал", "тренировки"),
    i("ticket", Ticket, "Билет", "развлечения", "концерт", "театр", "билеты"),
    i("film", Film, "Кино", "кино", "фильмы", "сериалы"),
    i("music", Music, "Музыка", "музыка", "концерт"),
    i("gamepad-2", Gamepad2, "Игры", "игры", "приставка", "хобби"),
    i("palette", Palette, "Палитра", "хобби", "творчество", "рисование"),
    i("book", Book, "Книга", "книги", "чтение"),
    i("graduation-cap", GraduationCap, "Шапка выпускника", "образование", "учеба", "курсы", "школа"),
    i("gift", Gift, "Подарок", "подарки", "праздник", "день рождения"),
    i("paw-print", PawPrint, "Лапа", "животные", "питомцы", "ветеринар", "корм"),
    i("cat", Cat, "Кот", "кот", "кошка", "питомцы"),
    i("dog", Dog, "Собака", "собака", "пес", "питомцы"),
  ] },
  { id: "money", chip: "Деньги", title: "Деньги и доходы", keywords: ["деньги", "финансы", "доход"], icons: [
    i("wallet", Wallet, "Кошелёк", "зарплата", "кошелек", "деньги"),
    i("briefcase", Briefcase, "Портфель", "подработка", "работа", "фриланс"),
    i("banknote", Banknote, "Купюра", "наличные", "деньги"),
    i("coins", Coins, "Монеты", "мелочь", "деньги", "чаевые"),
    i("credit-card", CreditCard, "Карта", "карта", "кредит", "оплата"),
    i("piggy-bank", PiggyBank, "Копилка", "накопления", "сбережения", "копилка"),
    i("percent", Percent, "Процент", "проценты", "вклад", "кэшбэк"),
    i("trending-up", TrendingUp, "Рост", "инвестиции", "акции", "доход"),
    i("undo-2", Undo2, "Возврат", "возвраты", "возврат", "кэшбэк"),
    i("landmark", Landmark, "Здание", "налоги", "штрафы", "банк", "госуслуги"),
    i("repeat", Repeat, "Повтор", "подписки", "подписка", "регулярные"),
    i("ellipsis", Ellipsis, "Другое", "прочее", "другое", "разное"),
  ] },
];

const BY_NAME = new Map(ICON_GROUPS.flatMap((g) => g.icons.map((e) => [e.name, e] as const)));

/** The icon with this stored name; names this build does not know show as "ellipsis". */
export const iconEntry = (name: string | undefined): IconEntry => BY_NAME.get(name ?? "") ?? BY_NAME.get("ellipsis")!;

const norm = (s: string) => s.toLowerCase().replace(/ё/g, "е");
const words = (s: string) => norm(s).split(/[^\p{L}\p{N}-]+/u).filter(Boolean);
// Russian words change their endings: two letters off a longer word leave what its forms share.
const stem = (w: string) => (w.length > 4 ? w.slice(0, -2) : w);

function wordScore(q: string, entry: IconEntry, group: IconGroup): number {
  const label = words(entry.label);
  const first = entry.keywords[0] ? norm(entry.keywords[0]) : "";
  let best = 0;
  for (const w of [...label, ...entry.keywords.flatMap(words)]) {
    let s = 0;
    if (w === q) s = 10 + (label.includes(w) || w === first ? 1 : 0);
    else if (w.startsWith(q)) s = 6;
    else if (q.length >= 3 && (w.startsWith(stem(q)) || q.startsWith(stem(w)))) s = 4;
    best = Math.max(best, s);
  }
  if (best === 0 && group.keywords.some((k) => words(k).some((w) => w === q || w.startsWith(q)))) best = 1;
  return best;
}

/** Icons matching every word of the query, best first (equal scores keep the catalogue's order). */
export function searchIcons(query: string): IconEntry[] {
  const qs = words(query);
  if (qs.length === 0) return [];
  const found: Array<{ entry: IconEntry; score: number; order: number }> = [];
  let order = 0;
  for (const group of ICON_GROUPS)
    for (const entry of group.icons) {
      const scores = qs.map((q) => wordScore(q, entry, group));
      if (scores.every((s) => s > 0)) found.push({ entry, score: scores.reduce((a, b) => a + b, 0), order });
      order++;
    }
  return found.sort((a, b) => b.score - a.score || a.order - b.order).map((f) => f.entry);
}

const DEFAULTS: Record<"expense" | "income", readonly string[]> = {
  expense: ["shopping-cart", "coffee", "bus", "house", "gift", "ticket", "heart", "repeat", "ellipsis"],
  income: ["wallet", "briefcase", "coins", "percent", "trending-up", "undo-2", "gift", "piggy-bank", "ellipsis"],
};

/** Up to nine icons for a category: by its name, then by the best icon's own words, then the direction's defaults. */
export function suggestIcons(name: string, direction: "expense" | "income"): IconEntry[] {
  const out: IconEntry[] = [];
  const add = (list: Iterable<IconEntry>) => {
    for (const e of list) if (out.length < 9 && !out.includes(e)) out.push(e);
  };
  // The whole name first; a name some of whose words no icon knows ("Кот Барсик") by its words.
  add(searchIcons(name));
  for (const w of words(name)) add(searchIcons(w));
  const best = out[0];
  if (best) for (const k of best.keywords) add(searchIcons(k));
  add(DEFAULTS[direction].map((n) => iconEntry(n)));
  return out;
}

export function CategoryIcon(props: { name: string | undefined; size?: number }) {
  const { Icon } = iconEntry(props.name);
  return <Icon size={props.size ?? 16} aria-hidden="true" />;
}

/** A category's icon on a round patch of its colour. */
export function CategoryBadge(props: { icon: string | undefined; color: string | undefined }) {
  return (
    <span className="finance-badge" data-color={props.color ?? "grey"} aria-hidden="true">
      <CategoryIcon name={props.icon} size={14} />
    </span>
  );
}

const ACCOUNT_ICONS: Record<"card" | "cash" | "deposit" | "other", string> = { card: "credit-card", cash: "wallet", deposit: "piggy-bank", other: "landmark" };

/** An account's kind as an icon, named for assistive technology. */
export function AccountBadge(props: { type: keyof typeof ACCOUNT_ICONS; label: string }) {
  return (
    <span className="finance-badge finance-account-badge" role="img" aria-label={props.label} title={props.label}>
      <CategoryIcon name={ACCOUNT_ICONS[props.type] ?? ACCOUNT_ICONS.other} size={14} />
    </span>
  );
}

export interface IconPickerTexts {
  icon: string;
  iconsFor: (name: string) => string;
  allIcons: string;
  iconsTitle: string;
  iconsSearch: string;
  iconsSearchPlaceholder: string;
  iconsClose: string;
  iconsGroups: string;
  suggestedChip: string;
  iconsFound: (n: number) => string;
  iconsNone: string;
}

/** The button showing a category's icon, opening the picker under it. */
export function IconPicker(props: { value: string; name: string; direction: "expense" | "income"; texts: IconPickerTexts; onPick: (name: string) => void }) {
  const t = props.texts;
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [chip, setChip] = useState("suggested");
  const current = iconEntry(props.value);
  const pick = (name: string) => {
    props.onPick(name);
    setOpen(false);
    setQuery("");
  };
  const grid = (list: readonly IconEntry[]) => (
    <div className="finance-icon-grid">
      {list.map((e) => (
        <button key={e.name} type="button" className="button-quiet" aria-label={e.label} title={e.label} aria-pressed={e.name === current.name} onClick={() => pick(e.name)}>
          <e.Icon size={18} aria-hidden="true" />
        </button>
      ))}
    </div>
  );
  const found = query.trim() ? searchIcons(query) : null;
  const group = ICON_GROUPS.find((g) => g.id === chip);
  return (
    <span className="finance-icon-picker">
      <button type="button" className="button-quiet" aria-label={`${t.icon}: ${current.label}`} aria-expanded={open} onClick={() => setOpen(!open)}>
        <current.Icon size={18} aria-hidden="true" />
      </button>
      {open && (
        <div role="dialog" aria-label={t.iconsTitle} className="finance-icon-panel">
          <input type="search" aria-label={t.iconsSearch} placeholder={t.iconsSearchPlaceholder} value={query} onChange={(e) => setQuery(e.target.value)} />
          {found ? (
            <>
              <p className="finance-hint">{found.length ? t.iconsFound(found.length) : t.iconsNone}</p>
              {grid(found)}
            </>
          ) : (
            <>
              <div role="tablist" aria-label={t.iconsGroups} className="finance-chips">
                {[{ id: "suggested", chip: t.suggestedChip }, ...ICON_GROUPS].map((g) => (
                  <button key={g.id} type="button" role="tab" aria-selected={chip === g.id} onClick={() => setChip(g.id)}>
                    {g.chip}
                  </button>
                ))}
              </div>
              <p className="finance-hint">{group ? group.title : props.name.trim() ? t.iconsFor(props.name.trim()) : t.allIcons}</p>
              {grid(group ? group.icons : suggestIcons(props.name, props.direction))}
            </>
          )}
          <button type="button" className="button-quiet" onClick={() => setOpen(false)}>
            {t.iconsClose}
          </button>
        </div>
      )}
    </span>
  );
}
