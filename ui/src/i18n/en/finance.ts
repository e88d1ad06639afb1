// The finance section of the English interface dictionary.

import type { finance as ru } from "../ru/finance";

export const finance: typeof ru = {
};
