// A time of day typed as digits: the first two fill the hours, the next two
// the minutes ("0738" is 07:38), a colon may be typed or left out. The field
// keeps what is being typed as it stands and hands the time on only once it
// is whole, so nothing rewrites the text under the cursor.

import { useState } from "react";

const digits = (text: string) => text.replace(/\D/g, "");

/** What the user has typed so far, shown as "07", "07:3", "07:38"; the time once whole, else null. */
export function readTyped(raw: string): { text: string; time: string | null } {
  const colon = raw.indexOf(":");
  let hours: string;
  let minutes: string;
  if (colon >= 0) {
    hours = digits(raw.slice(0, colon)).slice(0, 2);
    minutes = digits(raw.slice(colon + 1)).slice(0, 2);
  } else {
    const all = digits(raw).slice(0, 4);
    hours = all.slice(0, 2);
    minutes = all.slice(2);
  }
  const text = colon >= 0 || minutes ? `${hours}:${minutes}` : hours;
  const whole = hours.length > 0 && minutes.length === 2 && Number(hours) < 24 && Number(minutes) < 60;
  return { text, time: whole ? `${hours.padStart(2, "0")}:${minutes}` : null };
}

/** The time a field left half-typed stands for: "7" is 07:00, "07:3" is 07:30; null when it is none. */
export function settleTyped(raw: string): string | null {
  const { text } = readTyped(raw);
  const [hours = "", minutes = ""] = text.split(":");
  if (!hours || Number(hours) > 23) return null;
  return `${hours.padStart(2, "0")}:${minutes.padEnd(2, "0")}`;
}

export function TimeField(props: { label: string; value: string; onChange: (time: string) => void; optional?: boolean }) {
  const [typing, setTyping] = useState<string | null>(null);
  const shown = typing ?? props.value;
  const invalid = typing !== null && typing !== "" && settleTyped(typing) === null;
  return (
    <input
      type="text"
      inputMode="numeric"
      autoComplete="off"
      placeholder="00:00"
      className="calendar-time"
      aria-label={props.label}
      aria-invalid={invalid || undefined}
      value={shown}
      // Typing replaces the whole time, as in a clock's own field.
      onFocus={(e) => e.currentTarget.select()}
      onChange={(e) => {
        let raw = e.target.value;
        // Typing into a whole time starts a new one, wherever the caret was (a click may have
        // undone the selection): "13:00" and the key 0 is "0", not "13:000".
        if (/^\d{2}:\d{2}$/.test(shown) && raw.length > shown.length) {
          const data = (e.nativeEvent as InputEvent).data;
          raw = typeof data === "string" && data ? data : raw.slice(-1);
        }
        const { text, time } = readTyped(raw);
        setTyping(text);
        if (time && time !== props.value) props.onChange(time);
      }}
      onBlur={() => {
        if (typing === null) return;
        setTyping(null);
        if (typing === "" && props.optional) return props.onChange("");
        const settled = settleTyped(typing);
        if (settled && settled !== props.value) props.onChange(settled);
      }}
      onKeyDown={(e) => {
        if (e.key === "Enter") e.currentTarget.blur();
      }}
    />
  );
}
