// Room on disk for the page's own storage. The web view keeps page storage in memory and writes it
// out later: on a full disk a write reads back and is lost at the next kill, so a copy that must
// not be lost asks here first.
import { invoke, isDesktopShell } from "../../ipc/core";

/** Resolves when the disk under the page's storage can take `bytes` more; rejects with the program's sentence. */
export function pageStorageCheck(bytes: number): Promise<void> {
  return invoke("page_storage_check", { bytes: Math.max(0, Math.ceil(bytes)) }).then(() => undefined);
}

/**
 * What a value of `length` characters may take on disk: two bytes a character, once in the storage's
 * journal and once in its table, and room for the pages around them.
 */
export const pageStorageBytes = (length: number): number => length * 4 + 64 * 1024;

/** The check where there is a disk under the page (the desktop shell), else none. */
export function defaultPageStorageCheck(): ((bytes: number) => Promise<void>) | null {
  return isDesktopShell() ? pageStorageCheck : null;
}
