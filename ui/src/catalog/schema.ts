// The shape of a tool definition and the two constructors every argument
// schema is built with. Schemas are plain JSON Schema objects: the model sees
// them unchanged, and the page's own check reads only types, enums and
// required keys from them.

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

export interface ToolDefinition {
  name: string;
  description: string;
  risk: Risk;
  /** The runner answers the call itself; it never goes to the native side. */
  internal?: boolean;
  /** Path-like arguments are not joined to the task's working folder. */
  pathless?: boolean;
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
export const object = (description?: string): ArgSchema => withDesc({ type: "object" }, description);

function withDesc(schema: ArgSchema, description?: string): ArgSchema {
  return description ? { ...schema, description } : schema;
}

export interface DefinitionFlags {
  internal?: boolean;
  pathless?: boolean;
}

export function defineTool(
  name: string,
  risk: Risk,
  description: string,
  properties: Record<string, ArgSchema>,
  required: readonly string[] = [],
  flags: DefinitionFlags = {},
): ToolDefinition {
  const def: ToolDefinition = { name, description, risk, schema: objectSchema(properties, required) };
  if (flags.internal) def.internal = true;
  if (flags.pathless) def.pathless = true;
  return def;
}

export const INTERNAL: DefinitionFlags = { internal: true };
export const PATHLESS: DefinitionFlags = { pathless: true };
export const INTERNAL_PATHLESS: DefinitionFlags = { internal: true, pathless: true };
