// The calendar section of the Russian interface dictionary.

export const calendar = {
};
