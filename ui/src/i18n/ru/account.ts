// The account section of the Russian interface dictionary.

export const account = {
};
