export * from "./SectionFrame";
export * from "./texts";
