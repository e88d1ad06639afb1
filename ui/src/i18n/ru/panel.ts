// The panel section of the Russian interface dictionary.

export const panel = {
  window: {
    title: "ВЕЛОРА",
    menuTitle: "ВЕЛОРА · меню",
  },
  overlay: {
    status: "ВЕЛОРА управляет компьютером",
  },
};
