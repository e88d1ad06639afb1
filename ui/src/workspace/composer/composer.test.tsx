import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { dictionary } from "../../i18n/language";
import { installFakeShell, ok, fail, type FakeShell } from "../../testing/fakeShell";
import { Composer } from "./Composer";
import { attachmentErrorNotice, thumbnailSize, useAttachments, UNNAMED_PASTE, FILE_DROP_EVENT } from "./attachments";
import { composerRules } from "./rules";

const t = dictionary().chat;

describe("send rules and placeholders", () => {
  const base = { text: "", attachments: 0, busy: false, steer: false, disabled: false, dragging: false, dictationDraft: false };
  it.each([
    ["empty", {}, { fieldDisabled: false, canSend: false, showSend: true, showStop: false, placeholder: t.composer.placeholder }],
    ["text", { text: " go " }, { canSend: true, sendLabel: t.composer.send }],
    ["blank text", { text: "   " }, { canSend: false }],
    ["attachment only", { attachments: 1 }, { canSend: true }],
    ["override", { placeholder: "Спросите" }, { placeholder: "Спросите" }],
    ["busy", { busy: true, text: "x" }, { fieldDisabled: true, canSend: false, showSend: false, showStop: true, placeholder: t.composer.busy }],
    ["steering", { busy: true, steer: true, text: "x" }, { fieldDisabled: false, canSend: true, showSend: true, showStop: true, sendLabel: t.composer.sendSteer, placeholder: t.composer.steerPlaceholder }],
    ["disabled", { disabled: true, text: "x" }, { fieldDisabled: true, canSend: false, placeholder: t.composer.disabled }],
    ["disabled with reason", { disabled: true, disabledReason: "Нет связи" }, { placeholder: "Нет связи" }],
    ["dragging wins over disabled", { dragging: true, disabled: true }, { placeholder: t.composer.dropHint }],
    ["dictation draft", { dictationDraft: true, dragging: true }, { placeholder: "" }],
  ])("%s", (_name, input, expected) => {
    expect(composerRules({ ...base, ...input }, t.composer)).toMatchObject(expected);
  });
});

describe("thumbnails and notices", () => {
  it("scales the longer side to 108 px and never enlarges", () => {
    expect(thumbnailSize(1080, 540)).toEqual({ width: 108, height: 54 });
    expect(thumbnailSize(40, 20)).toEqual({ width: 40, height: 20 });
    expect(thumbnailSize(5000, 10)).toEqual({ width: 108, height: 1 });
  });
  it.each([
    ["Вставленный файл пуст", t.attachments.pastedEmpty],
    ["Вставленный файл больше 32 МБ. Прикрепите его как файл с диска", t.attachments.pastedTooBig("32 МБ")],
    ["Не удалось сохранить вставленный файл: диск полон", `${t.attachments.attachFailed}.`],
  ])("%s", (error, notice) => {
    expect(attachmentErrorNotice(error).startsWith(notice.replace(/\s/g, " ").slice(0, 20))).toBe(true);
  });
});

function Harness({ chatKey = "c1", enabled = true }: { chatKey?: string; enabled?: boolean }) {
  const holder = useAttachments({ key: chatKey, enabled, thumbnail: async () => "data:image/png;base64,AA==" });
  return (
    <>
      <Composer
        value=""
        onChange={() => undefined}
        busy={false}
        onSubmit={() => undefined}
        onStop={() => undefined}
        attachments={holder.attachments}
        dragging={holder.dragging}
        attachmentNotice={holder.notice}
        onAttachFiles={() => void holder.attachFiles()}
        onAttachDirectory={() => void holder.attachDirectory()}
        onRemoveAttachment={holder.remove}
        onPaste={(e) => holder.handlePaste(e)}
        folders={holder.attachments.filter((a) => a.kind === "directory").map((a) => ({ path: a.path, onOpen: () => undefined, onRemove: () => holder.remove(a.path) }))}
      />
      <button type="button" onClick={() => void holder.addPaths(["/a/dup.txt"])}>
        dup
      </button>
    </>
  );
}

describe("attachments holder", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
    shell.on("describe_attachments", (args) =>
      ok(
        (args.paths as string[]).map((path) => ({
          path,
          name: path.split("/").pop(),
          kind: path.endsWith("/dir") ? "directory" : path.includes("gone") ? "missing" : "file",
          size: 10,
          image: path.endsWith(".png"),
        })),
      ),
    );
    shell.on("attachment_preview", ok("data:image/png;base64,iVBOR"));
    shell.on("clipboard_file_paths", ok([]));
  });
  afterEach(() => shell.remove());

  it("keeps 10 of 12 files with the notice; a listed path again adds nothing and clears it", async () => {
    const paths = Array.from({ length: 12 }, (_, i) => `/a/f${i}.txt`);
    paths[0] = "/a/dup.txt";
    shell.on("select_attachment_files", ok(paths));
    render(<Harness />);
    fireEvent.click(screen.getByRole("button", { name: t.attachments.attach }));
    await act(async () => fireEvent.click(screen.getByRole("menuitem", { name: t.attachments.addFile })));
    await waitFor(() => expect(document.querySelectorAll(".attachment-chip")).toHaveLength(10));
    expect(screen.getByRole("status").textContent).toBe(t.attachments.tooMany(10));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "dup" })));
    expect(document.querySelectorAll(".attachment-chip")).toHaveLength(10);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("shows a folder only as a folder chip, and a missing path with its label; images get thumbnails", async () => {
    shell.on("select_attachment_files", ok(["/w/dir", "/w/gone.txt", "/w/pic.png"]));
    render(<Harness />);
    fireEvent.click(screen.getByRole("button", { name: t.attachments.attach }));
    await act(async () => fireEvent.click(screen.getByRole("menuitem", { name: t.attachments.addFile })));
    await waitFor(() => expect(document.querySelector(".attachment-thumb")).not.toBeNull());
    expect(document.querySelectorAll(".attachment-chip")).toHaveLength(2);
    expect(document.querySelectorAll(".folder-chip")).toHaveLength(1);
    expect(document.querySelector(".kind-missing")?.textContent).toContain(t.attachments.missing);
    expect((screen.getByRole("button", { name: t.composer.send }) as HTMLButtonElement).disabled).toBe(false);
  });

  function paste(data: { text?: string; files?: File[] }) {
    const field = screen.getByRole("textbox");
    const clipboardData = {
      files: data.files ?? [],
      getData: (type: string) => (type === "text/plain" ? (data.text ?? "") : ""),
    };
    return fireEvent.paste(field, { clipboardData });
  }

  it("leaves a text paste alone and takes over a paste without text", async () => {
    render(<Harness />);
    expect(paste({ text: "hello" })).toBe(true);
    expect(shell.calls("clipboard_file_paths")).toHaveLength(0);
    await act(async () => void paste({}));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe(t.attachments.clipboardEmpty));
  });

  it("attaches the shell's clipboard paths first, else saves the pasted data as vstavka.png", async () => {
    render(<Harness />);
    shell.on("clipboard_file_paths", ok(["/home/u/copied.txt"]));
    await act(async () => void paste({}));
    await waitFor(() => expect(screen.getByText("copied.txt")).toBeTruthy());
    shell.on("clipboard_file_paths", fail("clipboard gone"));
    shell.on("save_pasted_attachment", (args) => ok({ path: `/h/.velora/attachments/${args.name}`, name: args.name, kind: "file", size: 3, image: true }));
    await act(async () => void paste({ files: [new File(["png"], "", { type: "image/png" })] }));
    await waitFor(() => expect(shell.calls("save_pasted_attachment")).toHaveLength(1));
    expect(shell.calls("save_pasted_attachment")[0].args).toEqual({ name: UNNAMED_PASTE, data: btoa("png") });
    shell.on("save_pasted_attachment", fail("Вставленный файл пуст"));
    await act(async () => void paste({ files: [new File([""], "empty.png")] }));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe(t.attachments.pastedEmpty));
    // A picture on the X clipboard the shell refused to save: its own notice.
    shell.on("clipboard_file_paths", fail("Вставленный файл больше 32 МБ. Прикрепите его как файл с диска"));
    await act(async () => void paste({}));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe(t.attachments.pastedTooBig("32 МБ")));
  });

  it("follows the shell's drag-and-drop events", async () => {
    render(<Harness />);
    await act(async () => shell.event(FILE_DROP_EVENT, { type: "enter", paths: [] }));
    expect(screen.getByRole("textbox").getAttribute("placeholder")).toBe(t.composer.dropHint);
    await act(async () => shell.event(FILE_DROP_EVENT, { type: "drop", paths: ["/d/dropped.txt"] }));
    await waitFor(() => expect(screen.getByText("dropped.txt")).toBeTruthy());
    expect(screen.getByRole("textbox").getAttribute("placeholder")).toBe(t.composer.placeholder);
  });

  it("does nothing while not enabled", async () => {
    render(<Harness enabled={false} />);
    await act(async () => void paste({}));
    await act(async () => shell.event(FILE_DROP_EVENT, { type: "drop", paths: ["/d/x.txt"] }));
    expect(shell.calls("clipboard_file_paths")).toHaveLength(0);
    expect(shell.calls("describe_attachments")).toHaveLength(0);
  });
});
