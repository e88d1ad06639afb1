export * from "./errors";
export * from "./kv";
export * from "./localSnapshot";
export * from "./sections";
export * from "./transport";
export * from "./types";
export * from "./VaultSync";
export * from "./memoryStorage";
