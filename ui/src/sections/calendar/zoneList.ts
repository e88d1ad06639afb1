// The time zones the calendar settings offer, with the names the interface
// shows for them and their offsets as of a given moment.

import { localParts } from "../../records/calendar/zones";

/** In the order the settings list them; the dictionary's zone names follow this order. */
export const OFFERED_ZONES = [
  "Europe/Moscow",
  "Europe/Minsk",
  "Europe/Kaliningrad",
  "Europe/Samara",
  "Europe/Volgograd",
  "Asia/Yekaterinburg",
  "Asia/Omsk",
  "Asia/Novosibirsk",
  "Asia/Krasnoyarsk",
  "Asia/Irkutsk",
  "Asia/Yakutsk",
  "Asia/Vladivostok",
  "Asia/Magadan",
  "Asia/Kamchatka",
  "Europe/Kyiv",
  "Europe/Berlin",
  "Europe/London",
  "Europe/Paris",
  "Europe/Istanbul",
  "Europe/Warsaw",
  "Europe/Vilnius",
  "Europe/Riga",
  "Asia/Almaty",
  "Asia/Tashkent",
  "Asia/Tbilisi",
  "Asia/Yerevan",
  "Asia/Baku",
  "Asia/Dubai",
  "Asia/Bangkok",
  "America/New_York",
  "UTC",
] as const;

export interface ZoneNames {
  nominative: readonly string[];
  dative: readonly string[];
}

// Kyiv's older name reads the same, though the list does not offer it.
const ALIASES: Record<string, string> = { "Europe/Kiev": "Europe/Kyiv" };

function indexOf(zone: string): number {
  return (OFFERED_ZONES as readonly string[]).indexOf(ALIASES[zone] ?? zone);
}

const lastPart = (zone: string): string => (zone.split("/").pop() ?? zone).replace(/_/g, " ");

export function zoneName(zone: string, names: ZoneNames): string {
  const i = indexOf(zone);
  return i >= 0 ? names.nominative[i] : lastPart(zone);
}

/** The form that follows «по»: "по Москве". */
export function zoneDative(zone: string, names: ZoneNames): string {
  const i = indexOf(zone);
  return i >= 0 ? names.dative[i] : lastPart(zone);
}

/** The zone's offset from UTC at that moment, in minutes. */
export function zoneOffset(zone: string, at: number): number {
  const p = localParts(at, zone);
  const wall = Date.UTC(p.year, p.month - 1, p.day, p.hour, p.minute);
  return Math.round((wall - Math.floor(at / 60_000) * 60_000) / 60_000);
}

/** "UTC+3", "UTC+5:30", "UTC-5", "UTC+0". */
export function offsetText(minutes: number): string {
  const sign = minutes < 0 ? "-" : "+";
  const abs = Math.abs(minutes);
  const h = Math.floor(abs / 60);
  const m = abs % 60;
  return `UTC${sign}${h}${m ? `:${String(m).padStart(2, "0")}` : ""}`;
}

/** "Москва, UTC+3". */
export function zoneLabel(zone: string, names: ZoneNames, at: number): string {
  return `${zoneName(zone, names)}, ${offsetText(zoneOffset(zone, at))}`;
}

/** The settings' zone, the device zone, then the offered list, each once. */
export function zoneChoices(settingsZone: string, device: string): string[] {
  return [...new Set([settingsZone, device, ...OFFERED_ZONES])];
}
