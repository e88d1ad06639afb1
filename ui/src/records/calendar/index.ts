export * from "./zones";
export * from "./model";
export * from "./wording";
export * from "./tools";
