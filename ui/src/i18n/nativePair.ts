// One entry of the native texts' English table: a Russian text the native side writes, with "{}"
// where a value stands, and its English. Its own file, so the table and the language state name it
// without importing the catalogue that reads them.

export type NativeTextPair = readonly [russian: string, english: string];
