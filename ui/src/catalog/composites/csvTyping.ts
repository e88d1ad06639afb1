// The rules by which csv_to_xlsx types a CSV's cells and picks the columns
// that stay text (accounting codes, taxpayer and bank requisites, codes with
// leading zeros), kept apart from the composite so the bench can run them alone.

import { cellText, foldRu } from "./runtime";

const enum Kind {
  Empty = 0,
  Number = 1,
  Date = 2,
  Text = 3,
  Code = 4,
}

const NUMBER_TEXT = /^-?(?:\d{1,3}(?:[ \u00a0\u202f]\d{3})+|\d+)(?:[.,]\d+)?$/;
const GROUP_SPACES = /[ \u00a0\u202f]/g;
const PLAIN_NUMBER = /^\d+(?:\.\d+)?$/;
const LEADING_ZERO_CODE = /^0\d[\d.]*$/;
const LONG_DIGITS = /^\d{12,}$/;
const DOTTED_DATE = /^(\d{2})\.(\d{2})\.(\d{4})$/;
const ISO_DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
export const ACCOUNT_CODE = /^\d{2,3}(?:\.[\dА-ЯЁа-яёA-Za-z]{1,3})*$/;
const LETTER_SUBACCOUNT = /\.[А-ЯЁа-яёA-Za-z]/;

const CODE_HEADER_WORD =
  /^(?:(?:суб|кор)?счет(?:а|у|ом|е|ов)?|код(?:а|ы)?|инн|кпп|бик|огрн(?:ип)?|окпо|октмо|оквэд|снилс|телефон|артикул|штрихкод|[ркл]\/с)$/;
const AMOUNT_HEADER_WORD = /^(?:сумм|сальдо|оборот|остат|итог|кол|цен|стоимост|ндс)/;
const HEADER_WORD_BREAK = /[^a-zа-я0-9/]+/;

export const ACCOUNTING_REGISTER = /оборотно-сальдовая ведомость|карточка счета|анализ счета|обороты счета|отчет по проводкам/;
export const TRIAL_BALANCE = /оборотно-сальдовая ведомость|анализ счета|обороты счета/;

const DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

function realDay(year: number, month: number, day: number): boolean {
  if (year < 1900 || year > 2200 || month < 1 || month > 12 || day < 1) return false;
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  return day <= (month === 2 && leap ? 29 : DAYS[month - 1]);
}

/** "05.09.2026" or "2026-09-05" of a real calendar day, as "2026-09-05"; otherwise null. */
export function isoDate(text: string): string | null {
  let m = DOTTED_DATE.exec(text);
  if (m) return realDay(+m[3], +m[2], +m[1]) ? `${m[3]}-${m[2]}-${m[1]}` : null;
  m = ISO_DATE.exec(text);
  if (m) return realDay(+m[1], +m[2], +m[3]) ? text : null;
  return null;
}

/** A Russian-notation number text ("1 234,56", "-12.5"), or null. */
export function numberText(text: string): number | null {
  if (!NUMBER_TEXT.test(text)) return null;
  const value = Number(text.replace(GROUP_SPACES, "").replace(",", "."));
  return Number.isFinite(value) ? value : null;
}

/** A leading-zero code or 12 and more digits, and not a date. */
export function isCodeLike(text: string): boolean {
  return (LEADING_ZERO_CODE.test(text) || LONG_DIGITS.test(text)) && isoDate(text) === null;
}

/** A number written with grouping, a comma or a sign: never part of a code column. */
export function isFormattedNumber(text: string): boolean {
  return numberText(text) !== null && !PLAIN_NUMBER.test(text);
}

export function isLetterSubaccount(text: string): boolean {
  return ACCOUNT_CODE.test(text) && LETTER_SUBACCOUNT.test(text);
}

/** Whether a header names a column of codes or requisites rather than amounts. */
export function isCodeHeader(header: string): boolean {
  const words = foldRu(header).split(HEADER_WORD_BREAK).filter(Boolean);
  return words.some((w) => CODE_HEADER_WORD.test(w)) && !words.some((w) => AMOUNT_HEADER_WORD.test(w));
}

export interface Typed {
  rows: unknown[][];
  codeColumns: number[];
  counts: { numbers: number; dates: number; text: number; codes: number; empty: number };
}

/** The text of the first rows of a file, folded, for telling accounting registers apart. */
export function headText(rows: readonly (readonly unknown[])[], count = 12): string {
  return foldRu(rows.slice(0, count).map((r) => r.map(cellText).join(" ")).join("\n"));
}

function firstFilledIndex(row: readonly unknown[]): number {
  for (let i = 0; i < row.length; i++) {
    const c = row[i];
    if (c !== null && c !== undefined && cellText(c).trim() !== "") return i;
  }
  return -1;
}

/**
 * Types the data rows. One pass types every cell and notes, per column, what
 * the code-column rules look at; the columns found to hold codes are then
 * turned back into trimmed texts.
 */
export function typeRows(
  headers: readonly string[],
  data: readonly (readonly unknown[])[],
  width: number,
  register: boolean,
): Typed {
  const counts = { numbers: 0, dates: 0, text: 0, codes: 0, empty: 0 };
  const codeLikeSeen = new Uint8Array(width);
  const formattedSeen = new Uint8Array(width);
  const kinds = new Uint8Array(data.length * width);
  const rows: unknown[][] = new Array(data.length);
  for (let r = 0; r < data.length; r++) {
    const source = data[r];
    const out: unknown[] = new Array(width);
    const base = r * width;
    for (let c = 0; c < width; c++) {
      const cell = source[c];
      let kind: Kind;
      let value: unknown = null;
      if (cell === null || cell === undefined) kind = Kind.Empty;
      else if (typeof cell === "number") {
        kind = Number.isFinite(cell) ? Kind.Number : Kind.Text;
        value = Number.isFinite(cell) ? cell : String(cell);
      } else {
        const raw = typeof cell === "string" ? cell : String(cell);
        const t = raw.trim();
        kind = Kind.Text;
        value = raw;
        if (t === "") {
          kind = Kind.Empty;
          value = null;
        } else {
          const c0 = t.charCodeAt(0);
          if ((c0 >= 48 && c0 <= 57) || c0 === 45) {
            if (c0 !== 45 && isCodeLike(t)) {
              kind = Kind.Code;
              value = t;
              codeLikeSeen[c] = 1;
            } else {
              const n = numberText(t);
              if (n !== null) {
                kind = Kind.Number;
                value = n;
                if (!PLAIN_NUMBER.test(t)) formattedSeen[c] = 1;
              } else {
                const day = isoDate(t);
                if (day !== null) {
                  kind = Kind.Date;
                  value = day;
                } else if (isLetterSubaccount(t)) codeLikeSeen[c] = 1;
              }
            }
          }
        }
      }
      kinds[base + c] = kind;
      out[c] = value;
    }
    rows[r] = out;
  }

  const code = new Uint8Array(width);
  for (let c = 0; c < width; c++) {
    if (isCodeHeader(headers[c] ?? "")) code[c] = 1;
    else if (codeLikeSeen[c] && !formattedSeen[c]) code[c] = 1;
  }
  if (register) {
    const accountRows = new Uint32Array(width);
    for (const row of data) {
      const i = firstFilledIndex(row);
      if (i >= 0 && i < width && ACCOUNT_CODE.test(cellText(row[i]).trim())) accountRows[i]++;
    }
    for (let c = 0; c < width; c++) if (accountRows[c] >= 2) code[c] = 1;
  }

  const codeColumns: number[] = [];
  for (let c = 0; c < width; c++) if (code[c]) codeColumns.push(c);
  for (let r = 0; r < data.length; r++) {
    const base = r * width;
    for (const c of codeColumns) {
      const cell = data[r][c];
      const t = cell === null || cell === undefined ? "" : cellText(cell).trim();
      rows[r][c] = t === "" ? null : t;
      kinds[base + c] = t === "" ? Kind.Empty : Kind.Code;
    }
  }
  for (let i = 0; i < kinds.length; i++) {
    switch (kinds[i]) {
      case Kind.Empty: counts.empty++; break;
      case Kind.Number: counts.numbers++; break;
      case Kind.Date: counts.dates++; break;
      case Kind.Text: counts.text++; break;
      default: counts.codes++;
    }
  }
  return { rows, codeColumns, counts };
}
