// The finance section of the Russian interface dictionary.

export const finance = {
};
