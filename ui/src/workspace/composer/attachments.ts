// One attachments holder per main window: a list per chat (or "section:"
// key), filled from the pickers, clipboard pastes and file drops through the
// native attachment commands.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { mergeAttachments, removeAttachment, setAttachmentThumbnail, MAX_COMPOSER_ATTACHMENTS } from "../../attachments/list";
import { pathKey } from "../../attachments/block";
import { formatBytes } from "../../i18n/format";
import { dictionary } from "../../i18n/language";
import { listen } from "../../ipc/core";
import { errorTextAfter } from "../../platform/backend";
import {
  attachmentPreview,
  clipboardFilePaths,
  describeAttachments,
  savePastedAttachment,
  selectAttachmentDirectory,
  selectAttachmentFiles,
  type AttachmentInfo,
} from "../native";

export const NOTICE_MS = 6_000;
export const THUMBNAIL_SIDE = 108;
export const UNNAMED_PASTE = "vstavka.png";
export const READ_FAILED = "Не удалось прочитать вставленный файл";
/** The event the shell sends the main page for files dragged over its web view. */
export const FILE_DROP_EVENT = "main://file-drop";

export interface FileDropEvent {
  type: "enter" | "over" | "leave" | "drop";
  paths?: string[];
}

/** The size of a thumbnail: the longer side at most 108 px, never enlarged, each side at least 1 px. */
export function thumbnailSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, THUMBNAIL_SIDE / Math.max(width, height, 1));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

/** Draws a data URL scaled down on a canvas; null on any failure. */
export function drawThumbnail(dataUrl: string): Promise<string | null> {
  return new Promise((resolve) => {
    try {
      const image = new Image();
      image.onload = () => {
        try {
          const size = thumbnailSize(image.naturalWidth || image.width, image.naturalHeight || image.height);
          const canvas = document.createElement("canvas");
          canvas.width = size.width;
          canvas.height = size.height;
          const context = canvas.getContext("2d");
          if (!context) return resolve(null);
          context.drawImage(image, 0, 0, size.width, size.height);
          const url = canvas.toDataURL("image/png");
          resolve(url.startsWith("data:image/png") ? url : null);
        } catch {
          resolve(null);
        }
      };
      image.onerror = () => resolve(null);
      image.src = dataUrl;
    } catch {
      resolve(null);
    }
  });
}

/** The notice for a failed paste or attachment. */
export function attachmentErrorNotice(error: unknown): string {
  const t = dictionary().chat.attachments;
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  if (text.startsWith("Вставленный файл пуст")) return t.pastedEmpty;
  const big = /^Вставленный файл больше (\d+(?:[.,]\d+)?) МБ/.exec(text);
  if (big) return t.pastedTooBig(formatBytes(Number(big[1].replace(",", ".")) * 1024 * 1024));
  return errorTextAfter(t.attachFailed, error);
}

function readBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = typeof reader.result === "string" ? reader.result : "";
      const comma = url.indexOf(",");
      if (comma < 0) reject(new Error(READ_FAILED));
      else resolve(url.slice(comma + 1));
    };
    reader.onerror = () => reject(new Error(READ_FAILED));
    reader.readAsDataURL(file);
  });
}

export interface PasteLike {
  clipboardData: DataTransfer | null;
  preventDefault(): void;
}

export interface AttachmentsHolder {
  attachments: AttachmentInfo[];
  dragging: boolean;
  notice: string | null;
  addPaths(paths: readonly string[]): Promise<void>;
  /** Opens the file picker; `title` names what a section asks for. */
  attachFiles(title?: string): Promise<void>;
  attachDirectory(): Promise<void>;
  handlePaste(event: PasteLike): boolean;
  remove(path: string): void;
  clear(key: string): void;
  listFor(key: string): AttachmentInfo[];
  browserDropHandlers: {
    onDragOver(event: { preventDefault(): void }): void;
    onDragLeave(): void;
    onDrop(event: { preventDefault(): void }): void;
  };
}

export interface AttachmentsOptions {
  key: string;
  enabled: boolean;
  defaultFolder?: string | null;
  /** Thumbnail maker (the canvas one by default). */
  thumbnail?: (dataUrl: string) => Promise<string | null>;
}

export function useAttachments({ key, enabled, defaultFolder = null, thumbnail = drawThumbnail }: AttachmentsOptions): AttachmentsHolder {
  const lists = useRef(new Map<string, AttachmentInfo[]>());
  const [, setVersion] = useState(0);
  const [dragging, setDragging] = useState(false);
  const [notice, setNoticeState] = useState<string | null>(null);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const current = useRef({ key, enabled });
  current.current = { key, enabled };

  const bump = () => setVersion((v) => v + 1);
  const setNotice = useCallback((text: string | null) => {
    if (noticeTimer.current) clearTimeout(noticeTimer.current);
    noticeTimer.current = null;
    setNoticeState(text);
    if (text) noticeTimer.current = setTimeout(() => setNoticeState(null), NOTICE_MS);
  }, []);
  useEffect(() => () => {
    if (noticeTimer.current) clearTimeout(noticeTimer.current);
  }, []);

  const addItems = useCallback(
    (listKey: string, items: readonly AttachmentInfo[]) => {
      const merged = mergeAttachments(lists.current.get(listKey) ?? [], items);
      lists.current.set(listKey, merged.list as AttachmentInfo[]);
      bump();
      setNotice(merged.overflow > 0 ? dictionary().chat.attachments.tooMany(MAX_COMPOSER_ATTACHMENTS) : null);
      for (const item of merged.added as AttachmentInfo[]) {
        if (item.kind !== "file" || !item.image || item.thumbnail) continue;
        void (async () => {
          try {
            const url = await attachmentPreview(item.path);
            const small = url ? await thumbnail(url) : null;
            if (!small) return;
            const list = lists.current.get(listKey);
            if (!list) return;
            lists.current.set(listKey, setAttachmentThumbnail(list, item.path, small) as AttachmentInfo[]);
            bump();
          } catch {
            // the item stays without a thumbnail
          }
        })();
      }
    },
    [setNotice, thumbnail],
  );

  const addPaths = useCallback(
    async (paths: readonly string[]) => {
      if (!current.current.enabled || paths.length === 0) return;
      const listKey = current.current.key;
      try {
        addItems(listKey, await describeAttachments(paths));
      } catch (error) {
        setNotice(attachmentErrorNotice(error));
      }
    },
    [addItems, setNotice],
  );

  const attachFiles = useCallback(async (title?: string) => {
    if (!current.current.enabled) return;
    try {
      await addPaths(await selectAttachmentFiles(defaultFolder, title));
    } catch (error) {
      setNotice(attachmentErrorNotice(error));
    }
  }, [addPaths, defaultFolder, setNotice]);

  const attachDirectory = useCallback(async () => {
    if (!current.current.enabled) return;
    try {
      const path = await selectAttachmentDirectory(defaultFolder);
      if (path) await addPaths([path]);
    } catch (error) {
      setNotice(attachmentErrorNotice(error));
    }
  }, [addPaths, defaultFolder, setNotice]);

  const pasteFiles = useCallback(
    async (files: File[]) => {
      const listKey = current.current.key;
      const { paths, error } = await clipboardFilePaths();
      if (paths.length > 0) {
        addItems(listKey, await describeAttachments(paths).catch(() => []));
        return;
      }
      if (error && files.length === 0) {
        setNotice(attachmentErrorNotice(error));
        return;
      }
      if (files.length === 0) {
        setNotice(dictionary().chat.attachments.clipboardEmpty);
        return;
      }
      const saved: AttachmentInfo[] = [];
      let failure: string | null = null;
      for (const file of files) {
        try {
          const data = await readBase64(file);
          saved.push(await savePastedAttachment(file.name || UNNAMED_PASTE, data));
        } catch (error) {
          failure = attachmentErrorNotice(error);
          setNotice(failure);
        }
      }
      if (saved.length > 0) {
        addItems(listKey, saved);
        if (failure) setNotice(failure);
      }
    },
    [addItems, setNotice],
  );

  const handlePaste = useCallback(
    (event: PasteLike): boolean => {
      if (!current.current.enabled) return false;
      const data = event.clipboardData;
      const files = data ? Array.from(data.files ?? []) : [];
      // WebKitGTK hands a pasted picture over with no file data at all, so a
      // paste without text asks the shell's clipboard too.
      const text = data ? data.getData("text/plain") || data.getData("text") : "";
      if (files.length === 0 && text !== "") return false;
      event.preventDefault();
      void pasteFiles(files);
      return true;
    },
    [pasteFiles],
  );

  const remove = useCallback((path: string) => {
    const listKey = current.current.key;
    lists.current.set(listKey, removeAttachment(lists.current.get(listKey) ?? [], path) as AttachmentInfo[]);
    bump();
  }, []);

  const clear = useCallback((listKey: string) => {
    lists.current.set(listKey, []);
    setDragging(false);
    bump();
  }, []);

  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    listen<FileDropEvent>(FILE_DROP_EVENT, ({ payload }) => {
      const type = payload?.type;
      if (type === "enter" || type === "over") {
        if (current.current.enabled) setDragging(true);
      } else if (type === "leave") setDragging(false);
      else if (type === "drop") {
        setDragging(false);
        const paths = Array.isArray(payload.paths) ? payload.paths.filter((p): p is string => typeof p === "string" && p !== "") : [];
        void addPaths(paths);
      }
    }).then(
      (unlisten) => (gone ? unlisten() : (stop = unlisten)),
      () => undefined,
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [addPaths]);

  const browserDropHandlers = useMemo(
    () => ({
      onDragOver: (event: { preventDefault(): void }) => {
        event.preventDefault();
        if (current.current.enabled) setDragging(true);
      },
      onDragLeave: () => setDragging(false),
      onDrop: (event: { preventDefault(): void }) => {
        event.preventDefault();
        setDragging(false);
      },
    }),
    [],
  );

  return {
    attachments: lists.current.get(key) ?? [],
    dragging,
    notice,
    addPaths,
    attachFiles,
    attachDirectory,
    handlePaste,
    remove,
    clear,
    listFor: (k: string) => lists.current.get(k) ?? [],
    browserDropHandlers,
  };
}

export { pathKey };
