// The frame's texts: what the header, the dock and the composer say, taken
// from the same places in every section's dictionary.

export interface FrameTexts {
  title: string;
  offline: string;
  placeholder: string;
  /** The composer's name for assistive technology; the placeholder when absent. */
  label?: string;
  /** The composer's placeholder while the task's question is open, when the section has its own. */
  answerPlaceholder?: string;
  /** The composer's placeholder while files are attached. */
  filesPlaceholder: string;
  attach: string;
  attachTitle: string;
  /** The file picker's title, when the section asks for something of its own (a receipt). */
  pickerTitle?: string;
  dictate: string;
  stopDictation: string;
  send: string;
  stop: string;
  thinking: string;
  /** The task waits for credits; it goes on by itself once they come. */
  creditsPaused: string;
  /** What can be done meanwhile without credits, and the way to top them up. */
  noCredits: string;
  topUp: string;
  failed: string;
  stopped: string;
  hide: string;
  openHistory: string;
  manual: string;
  history: { title: string; close: string; empty: string; today: string; yesterday: string };
}

/** The texts every section's dictionary holds in the same places. */
export interface SectionFrameDictionary {
  title: string;
  offline: string;
  field: {
    label?: string;
    placeholder: string;
    answerPlaceholder?: string;
    filesPlaceholder: string;
    attach: string;
    attachTitle: string;
    pickerTitle?: string;
    dictate: string;
    stopDictation: string;
    send: string;
    stop: string;
    thinking: string;
    creditsPaused: string;
    noCredits: string;
    topUp: string;
    failed: string;
    stopped: string;
    hideReply: string;
    openHistory: string;
  };
  history: { title: string; close: string; empty: string; today: string; yesterday: string };
}

/** The frame's texts from a section's dictionary; `manual` is named apart by each section, `label` is the dictionary's own unless given. */
export function frameTexts(d: SectionFrameDictionary, manual: string, label: string | undefined = d.field.label): FrameTexts {
  const { field, history } = d;
  return {
    title: d.title,
    offline: d.offline,
    placeholder: field.placeholder,
    ...(label === undefined ? {} : { label }),
    ...(field.answerPlaceholder === undefined ? {} : { answerPlaceholder: field.answerPlaceholder }),
    filesPlaceholder: field.filesPlaceholder,
    attach: field.attach,
    attachTitle: field.attachTitle,
    ...(field.pickerTitle === undefined ? {} : { pickerTitle: field.pickerTitle }),
    dictate: field.dictate,
    stopDictation: field.stopDictation,
    send: field.send,
    stop: field.stop,
    thinking: field.thinking,
    creditsPaused: field.creditsPaused,
    noCredits: field.noCredits,
    topUp: field.topUp,
    failed: field.failed,
    stopped: field.stopped,
    hide: field.hideReply,
    openHistory: field.openHistory,
    manual,
    history: { title: history.title, close: history.close, empty: history.empty, today: history.today, yesterday: history.yesterday },
  };
}
