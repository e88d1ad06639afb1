import { describe, expect, it } from "vitest";
import { toolDefinition } from "./catalog";
import type { ArgSchema } from "./schema";

// The record tools' arguments as the personal-records stores define them:
// names, required keys and enum values. The catalog must agree.
interface Fixture {
  args: string[];
  required: string[];
  enums?: Record<string, (string | number)[]>;
  items?: Fixture;
}

const FIXTURE: Record<string, Fixture> = {
  finance_add: {
    args: ["operations", "confirmed", "receipts"],
    required: ["operations"],
    enums: { receipts: ["always"] },
    items: {
      args: ["type", "amount", "category", "account", "to_account", "to_amount", "date", "repeat", "time", "counterparty", "note", "currency"],
      required: ["type", "amount"],
      enums: { type: ["expense", "income", "transfer", "balance"], repeat: ["none", "week", "month", "year"] },
    },
  },
  finance_query: {
    args: ["from", "to", "type", "group_by", "categories", "accounts", "text", "currency", "operations", "lists", "plans", "free"],
    required: [],
    enums: { type: ["expense", "income", "all"], group_by: ["category", "month", "day", "counterparty", "account", "none"] },
  },
  finance_edit: {
    args: ["id", "delete", "type", "amount", "category", "account", "to_account", "to_amount", "date", "time", "counterparty", "note", "repeat", "skip", "until", "confirmed"],
    required: ["id"],
    enums: { type: ["expense", "income"], repeat: ["none", "week", "month", "year"] },
  },
  finance_account: {
    args: ["action", "name", "new_name", "type", "currency", "balance", "confirmed"],
    required: ["action", "name"],
    enums: { action: ["create", "update", "archive", "restore"], type: ["card", "cash", "deposit", "other"] },
  },
  calendar_add: {
    args: ["items", "confirmed"],
    required: ["items"],
    items: {
      args: ["kind", "title", "date", "weekday", "time", "end_time", "minutes", "end_date", "in_minutes", "all_day", "repeat", "remind", "place", "note"],
      required: ["kind", "title"],
      enums: { kind: ["event", "todo"] },
    },
  },
  calendar_query: { args: ["from", "to", "text", "kinds", "undated", "free"], required: [] },
  calendar_edit: {
    args: ["id", "title", "date", "weekday", "time", "end_time", "minutes", "end_date", "in_minutes", "all_day", "repeat", "remind", "place", "note", "shift_minutes", "done", "skip", "delete", "scope", "occurrence", "confirmed"],
    required: ["id"],
    enums: { scope: ["one", "following", "all"] },
  },
  notes_query: { args: ["text", "id", "offset", "pinned", "trashed", "limit"], required: [] },
  notes_add: { args: ["text", "title", "pinned"], required: ["text"] },
  notes_edit: {
    args: ["id", "append", "replace", "text", "title", "pinned", "check", "trash", "restore"],
    required: ["id"],
  },
  memory: {
    args: ["command", "kind", "id", "text"],
    required: ["command"],
    enums: { command: ["view", "add", "replace", "remove"] },
  },
};

function compare(props: Record<string, ArgSchema>, required: readonly string[], fixture: Fixture, where: string) {
  expect(Object.keys(props).sort(), where).toEqual([...fixture.args].sort());
  expect([...required].sort(), where).toEqual([...fixture.required].sort());
  for (const [key, values] of Object.entries(fixture.enums ?? {})) {
    expect(props[key].enum, `${where}.${key}`).toEqual(values);
  }
}

describe("record tools agree with the record stores", () => {
  it.each(Object.keys(FIXTURE))("%s", (name) => {
    const def = toolDefinition(name)!;
    const fixture = FIXTURE[name];
    expect(def.risk).toBe("safe");
    expect(def.pathless).toBe(true);
    compare(def.schema.properties, def.schema.required, fixture, name);
    if (fixture.items) {
      const key = fixture.args[0];
      const items = def.schema.properties[key].items!;
      compare(items.properties!, items.required ?? [], fixture.items, `${name}.${key}[]`);
    }
  });

  it("keeps the calendar's nested limits", () => {
    const query = toolDefinition("calendar_query")!.schema.properties;
    expect(query.free.properties!.minutes).toMatchObject({ type: "integer", minimum: 5, maximum: 1440 });
    expect(query.kinds.items!.enum).toEqual(["event", "todo"]);
    const item = toolDefinition("calendar_add")!.schema.properties.items;
    expect(item).toMatchObject({ minItems: 1, maxItems: 20 });
    expect(item.items!.properties!.repeat.properties!.interval).toMatchObject({ minimum: 1, maximum: 99 });
    expect(item.items!.properties!.remind).toMatchObject({ maxItems: 3, items: { type: "integer", minimum: 0, maximum: 40320 } });
    expect(toolDefinition("finance_add")!.schema.properties.operations).toMatchObject({ minItems: 1, maxItems: 50 });
  });
});
