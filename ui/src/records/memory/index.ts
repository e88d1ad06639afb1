export * from "./block";
export * from "./filter";
export * from "./store";
