// The notes section of the Russian interface dictionary.

export const notes = {
};
