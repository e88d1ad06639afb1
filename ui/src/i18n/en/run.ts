// The run section of the English interface dictionary.

import type { run as ru } from "../ru/run";

export const run: typeof ru = {
};
