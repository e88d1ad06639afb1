import { dictionary, initSecondaryWindow, isLanguageReady, languageReady, subscribe } from "../i18n/language";

// The status pill holds a dot element and a text; only the text is replaced,
// so the dot keeps blinking through a language change.
function setStatusText(pill: Element): void {
  const text = dictionary().panel.overlay.status;
  for (const node of [...pill.childNodes]) {
    if (node.nodeType === Node.TEXT_NODE) pill.removeChild(node);
  }
  pill.appendChild(document.createTextNode(text));
}

/** Start of the control overlay: language only; it follows no theme and has no error screen. */
export function startOverlay(doc: Document = document): void {
  initSecondaryWindow();
  const update = () => {
    const pill = doc.querySelector(".status");
    if (pill) setStatusText(pill);
  };
  // A start in English keeps the page's own text until its dictionary is in.
  if (isLanguageReady()) update();
  else void languageReady().then(update);
  subscribe(update);
}
