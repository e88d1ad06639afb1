// The calendar section of the English interface dictionary.

import type { calendar as ru } from "../ru/calendar";

export const calendar: typeof ru = {
};
