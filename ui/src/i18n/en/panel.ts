// The panel section of the English interface dictionary.

import type { panel as ru } from "../ru/panel";

export const panel: typeof ru = {
  window: {
    title: "VELORA",
    menuTitle: "VELORA · menu",
  },
  overlay: {
    status: "VELORA is using your computer",
  },
};
