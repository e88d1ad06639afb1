// All notes outside the trash as Markdown files in a new dated folder inside
// the folder the user picks, written by the native file tools. Exported
// folders often end up on media read on Windows, so the names keep to what
// Windows accepts.

import { executeNativeTool, type ToolResponse } from "../../platform/native/toolCall";
import { selectDirectory } from "../../platform/native/files";
import { randomUuid } from "../../platform/uuid";
import { displayTitle, type Note } from "../../records/notes/model";

export const NAME_LIMIT = 80;
export const FOLDER_TRIES = 50;
const DEVICE = /^(?:CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])$/i;
// eslint-disable-next-line no-control-regex
const FORBIDDEN = /[<>:"/\\|?*\u0000-\u001f\u007f]/g;
const EDGES = /^[.\s]+|[.\s]+$/g;

/** One file name (without ".md") from a display title. */
export function fileStem(title: string, untitled: string): string {
  let name = title.replace(FORBIDDEN, " ").replace(/ {2,}/g, " ").replace(EDGES, "");
  // The cut may leave a point or space at the end, which Windows drops and so merges two names.
  name = [...name].slice(0, NAME_LIMIT).join("").replace(EDGES, "");
  if (DEVICE.test(name)) name += "_";
  return name || untitled;
}

/** File names for the notes in order; a name already taken, in any case, is numbered. */
export function fileNames(notes: readonly Pick<Note, "title" | "body">[], untitled: string): string[] {
  const used = new Set<string>();
  return notes.map((n) => {
    const stem = fileStem(displayTitle(n), untitled);
    let name = `${stem}.md`;
    for (let i = 2; used.has(name.toLowerCase()); i++) name = `${stem} (${i}).md`;
    used.add(name.toLowerCase());
    return name;
  });
}

/** The note as Markdown: its title as the heading, then the body. */
export function noteMarkdown(note: Pick<Note, "title" | "body">): string {
  const title = note.title.trim();
  const body = note.body.replace(/\s+$/, "");
  if (!title) return `${body}\n`;
  return body ? `# ${title}\n\n${body}\n` : `# ${title}\n`;
}

export interface ExportTools {
  pick: (title?: string) => Promise<string | null>;
  call: (name: string, args: Record<string, unknown>) => Promise<ToolResponse>;
}

export const nativeExportTools: ExportTools = {
  pick: (title) => selectDirectory(title),
  call: (name, args) => executeNativeTool({ id: `notes-export-${randomUuid()}`, name, args }),
};

export type ExportResult = { count: number; folder: string; path: string };

/**
 * Writes every note into "{folder} (n)" under the picked folder. Null when the
 * user cancelled the dialog; throws when the folder or a file was not written.
 */
export async function exportNotes(notes: readonly Note[], folderName: string, untitled: string, tools: ExportTools = nativeExportTools, pickTitle?: string): Promise<ExportResult | null> {
  const parent = await tools.pick(pickTitle);
  if (!parent) return null;
  const base = parent.replace(/\/+$/, "") || "/";
  const join = (dir: string, name: string) => (dir.endsWith("/") ? dir + name : `${dir}/${name}`);
  let folder = "";
  for (let i = 1; i <= FOLDER_TRIES && !folder; i++) {
    const name = i === 1 ? folderName : `${folderName} (${i})`;
    const info = await tools.call("file_info", { path: join(base, name) });
    if (!info.ok) folder = name;
  }
  if (!folder) throw new Error("no free folder name");
  const path = join(base, folder);
  const made = await tools.call("create_directory", { path });
  if (!made.ok) throw new Error(made.error ?? "create_directory");
  const names = fileNames(notes, untitled);
  let count = 0;
  for (let i = 0; i < notes.length; i++) {
    const content = noteMarkdown(notes[i]);
    // A note with neither title nor text has nothing to write (the file tool refuses blank content).
    if (!content.trim()) continue;
    const written = await tools.call("write_file", { path: join(path, names[i]), content });
    if (!written.ok) throw new Error(written.error ?? "write_file");
    count++;
  }
  return { count, folder, path };
}
