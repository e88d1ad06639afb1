// The account section of the English interface dictionary.

import type { account as ru } from "../ru/account";

export const account: typeof ru = {
};
