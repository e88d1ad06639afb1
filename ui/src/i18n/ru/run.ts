// The run section of the Russian interface dictionary.

export const run = {
};
