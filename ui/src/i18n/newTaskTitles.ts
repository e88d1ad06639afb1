// The new-task title of each language. A chat keeps it as its title until it is named, and
// whichever language it was written in must read as the placeholder, with only the current
// language's dictionary loaded.
export const newTaskTitles: { ru: string; en: string } = { ru: "Новая задача", en: "New task" };
