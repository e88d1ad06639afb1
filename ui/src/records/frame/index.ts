export * from "./SectionFrame";
