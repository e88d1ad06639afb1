// The shape of a tool definition and the two constructors every argument
// schema is built with. Schemas are plain JSON Schema objects: the model sees
// them unchanged, and the page's own check reads only types, enums and
// required keys from them.

import type { Dictionary } from "../i18n/dictionaries";

export type Risk = "safe" | "confirm" | "dangerous";
export type JsonType = "string" | "number" | "integer" | "boolean" | "array" | "object";

/** One argument descriptor: only the keywords below ever appear. */
export interface ArgSchema {
  type?: JsonType;
  enum?: readonly (string | number)[];
  description?: string;
  items?: ArgSchema;
  properties?: Record<string, ArgSchema>;
  required?: readonly string[];
  additionalProperties?: boolean;
  minItems?: number;
  maxItems?: number;
  minLength?: number;
  maxLength?: number;
  minimum?: number;
  maximum?: number;
  exclusiveMinimum?: number;
}

/** The one schema shape of every tool: a closed object. */
export interface ToolSchema {
  type: "object";
  properties: Record<string, ArgSchema>;
  required: readonly string[];
  additionalProperties: false;
}

export type GroupId =
  | "files"
  | "xlsx"
  | "excel_app"
  | "docx"
  | "word_app"
  | "pdf"
  | "email"
  | "browser"
  | "desktop"
  | "convert"
  | "computer"
  | "video"
  | "shell"
  | "ru_office"
  | "finance"
  | "notes"
  | "calendar";

type Stages = Dictionary["agent"]["stages"];
/** A phrase of the stage table: what the timeline and the panel say a call is doing. */
export type StageKey = { [K in keyof Stages]: Stages[K] extends string ? K : never }[keyof Stages];

/**
 * What the page knows of a tool beyond what the model sees. Every name set the
 * runner, the gate and the screens read is drawn from these, so a tool's facts
 * are written once, beside its schema.
 */
export interface ToolFacts {
  /** The group that lists the tool; core tools have none. */
  group?: GroupId;
  /** The stage phrase shown for a call. */
  stage: StageKey;
  /** The runner answers the call itself; it never goes to the native side. */
  internal?: boolean;
  /** Path-like arguments are not joined to the task's working folder. */
  pathless?: boolean;
  /** Only reads; the runner may run consecutive ones side by side. */
  readOnly?: boolean;
  /** Runs on the page: a composite of native steps, or a page service. */
  runs?: "composite" | "page";
  /** Its paths are confined to allowed folders and checked before it runs. */
  confined?: boolean;
  /** Reads a file's content; when it fails, the file stays unread. */
  readsFile?: boolean;
  /** Opens or saves a file; treated like a file tool in mode "consequence". */
  opens?: boolean;
  /** Writes a file at a path it is given though outside the file group; judged like write_file. */
  writesAtPath?: boolean;
  /** A mail call that only reads or prepares. */
  mailRead?: boolean;
  /** A live-application call that runs without a card in mode "consequence". */
  consequenceFree?: boolean;
}

export interface ToolDefinition extends ToolFacts {
  name: string;
  description: string;
  risk: Risk;
  schema: ToolSchema;
}

type Bounds = Omit<ArgSchema, "type" | "description" | "items" | "properties" | "required" | "enum">;

/** The object schema of a tool's arguments: properties in order, closed to other keys. */
export function objectSchema(properties: Record<string, ArgSchema>, required: readonly string[] = []): ToolSchema {
  for (const key of required) {
    if (!(key in properties)) throw new Error(`required argument ${key} has no descriptor`);
  }
  return { type: "object", properties, required: [...required], additionalProperties: false };
}

/**
 * A list of operations: at least one item, each an object with `op` from the
 * given names followed by the shared fields. Items stay open to other keys.
 */
export function operationList(ops: readonly string[], fields: Record<string, ArgSchema>, description: string): ArgSchema {
  return {
    type: "array",
    description,
    minItems: 1,
    items: {
      type: "object",
      properties: { op: { type: "string", enum: [...ops], description: "Операция" }, ...fields },
      required: ["op"],
    },
  };
}

// Short descriptor builders; descriptions are Russian because the model reads them.
export const str = (description?: string, bounds: Bounds = {}): ArgSchema => withDesc({ type: "string", ...bounds }, description);
export const num = (description?: string, bounds: Bounds = {}): ArgSchema => withDesc({ type: "number", ...bounds }, description);
export const int = (description?: string, bounds: Bounds = {}): ArgSchema => withDesc({ type: "integer", ...bounds }, description);
export const bool = (description?: string): ArgSchema => withDesc({ type: "boolean" }, description);
/** No type: a number or a text (amounts, values). */
export const anyValue = (description?: string): ArgSchema => withDesc({}, description);
export const oneOf = (values: readonly string[], description?: string): ArgSchema =>
  withDesc({ type: "string", enum: [...values] }, description);
export const intOneOf = (values: readonly number[], description?: string): ArgSchema =>
  withDesc({ type: "integer", enum: [...values] }, description);
export const list = (items: ArgSchema | undefined, description?: string, bounds: Bounds = {}): ArgSchema =>
  withDesc(items ? { type: "array", items, ...bounds } : { type: "array", ...bounds }, description);
export const strings = (description?: string, bounds: Bounds = {}): ArgSchema => list({ type: "string" }, description, bounds);
/** An inline object; `closed` forbids keys beyond its properties. */
export function record(
  properties: Record<string, ArgSchema>,
  required: readonly string[],
  description?: string,
  closed = false,
): ArgSchema {
  const out: ArgSchema = { type: "object", properties, required: [...required] };
  if (closed) out.additionalProperties = false;
  return withDesc(out, description);
}

function withDesc(schema: ArgSchema, description?: string): ArgSchema {
  return description ? { ...schema, description } : schema;
}

export function defineTool(
  name: string,
  risk: Risk,
  description: string,
  properties: Record<string, ArgSchema>,
  required: readonly string[],
  facts: ToolFacts,
): ToolDefinition {
  return { name, description, risk, ...facts, schema: objectSchema(properties, required) };
}
