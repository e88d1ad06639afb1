// The Markdown answer view shared by the chat and the floating panel.
export { AnswerView, CopyButton, copyText, loadMarkdown, resetRevealed, revealStep, shouldReveal, type AnswerViewProps, type CopyState } from "./AnswerView";
