// The notes section of the English interface dictionary.

import type { notes as ru } from "../ru/notes";

export const notes: typeof ru = {
};
