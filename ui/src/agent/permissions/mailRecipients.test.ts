import { describe, expect, it } from "vitest";
import { sendRecipients, type ReadMessage } from "./mailRecipients";

// The answered message and a saved draft, as email_read gives them.
const ANSWERED: ReadMessage = {
  account: "me@x.ru",
  headers: { from_address: "boss@x.ru", to: ["Я <ME@x.ru>", "Анна <anna@x.ru>"], cc: ["boss@x.ru", "anna@x.ru", "Борис <boris@x.ru>"] },
};
const DRAFT: ReadMessage = { account: "me@x.ru", headers: { from_address: "me@x.ru", to: ["Клиент <c@y.ru>"], cc: ["d@y.ru"] } };

function reader(reads: Record<string, unknown>[]) {
  return async (args: Record<string, unknown>) => {
    reads.push(args);
    if (args.folder === "drafts") return args.id === "7" ? DRAFT : null;
    return args.id === "42" ? ANSWERED : null;
  };
}

describe("the recipients a send will use", () => {
  const rows: [string, Record<string, unknown>, string[] | null, number][] = [
    ["given addresses, nothing read", { recipients: ["a@x.ru"], cc: "b@x.ru", bcc: ["c@x.ru"] }, ["a@x.ru", "b@x.ru", "c@x.ru"], 0],
    ["a reply goes to the author", { reply_to: "42", body: "x" }, ["boss@x.ru"], 1],
    ["a reply to all adds the others but the user and the author, once each", { reply_to: " +42 ", reply_all: true }, ["boss@x.ru", "anna@x.ru", "boris@x.ru"], 1],
    ["given recipients stay, only an empty copy is filled", { reply_to: "42", reply_all: true, recipients: ["z@x.ru"] }, ["z@x.ru", "anna@x.ru", "boris@x.ru"], 1],
    ["a reply with both given reads nothing", { reply_to: "42", recipients: ["z@x.ru"] }, ["z@x.ru"], 0],
    ["a saved draft names its own", { draft_id: 7.9, recipients: ["ignored@x.ru"] }, ["Клиент <c@y.ru>", "d@y.ru"], 1],
    ["an unreadable answered message is unknown", { reply_to: "43" }, null, 1],
    ["a reply_to that is no id is an ordinary message", { reply_to: "abc", recipients: ["a@x.ru"] }, ["a@x.ru"], 0],
    ["nobody at all", {}, null, 0],
  ];
  it.each(rows)("%s", async (_label, args, want, readsWanted) => {
    const reads: Record<string, unknown>[] = [];
    expect(await sendRecipients(args, reader(reads))).toEqual(want);
    expect(reads).toHaveLength(readsWanted);
  });

  it("reads in the call's mailbox and folder", async () => {
    const reads: Record<string, unknown>[] = [];
    await sendRecipients({ reply_to: "42", folder: "Работа", account: "work@x.ru" }, reader(reads));
    expect(reads).toEqual([{ id: "42", folder: "Работа", account: "work@x.ru" }]);
  });
});
