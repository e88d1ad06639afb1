// Plural choice for the interface texts. Russian has three forms; a fraction
// ("1,5 задачи") reads as the "few" form. English is singular for exactly 1.

export type RussianForm = "one" | "few" | "many";

export function russianForm(n: number): RussianForm {
  const value = Math.abs(n);
  if (!Number.isFinite(value)) return "many";
  if (!Number.isInteger(value)) return "few";
  const mod10 = value % 10;
  const mod100 = value % 100;
  if (mod10 === 1 && mod100 !== 11) return "one";
  if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return "few";
  return "many";
}

/** One of three Russian words by the count: "задача", "задачи", "задач". */
export function pluralRu(n: number, one: string, few: string, many: string): string {
  const form = russianForm(n);
  return form === "one" ? one : form === "few" ? few : many;
}

/** English singular only for exactly one (or minus one). */
export function pluralEn(n: number, singular: string, plural: string): string {
  return Math.abs(n) === 1 ? singular : plural;
}
