// The hub client and the inbox against the real fake backend over HTTP.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { FAKE_BACKEND_MISSING, fakeBackendBuilt, startFakeBackend, type RunningBackend } from "../testing/fakeBackend";
import { installFakeShell, type FakeShell } from "../testing/fakeShell";
import { Hub, HubChain } from "./hub";
import { PhoneInbox } from "./inbox";

let backend: RunningBackend;
let shell: FakeShell;

type Record_ = { state: { device: unknown; links: { linkId: string; status: string; channel: string }[] }; inbox: unknown[]; acks: { id: string; result: Record<string, unknown> }[]; events: unknown[] };
const record = () => backend.control("/_control/remote/record") as Promise<Record_>;

describe.skipIf(!fakeBackendBuilt)(`phone-remote hub over HTTP${fakeBackendBuilt ? "" : FAKE_BACKEND_MISSING}`, () => {
  beforeAll(async () => {
    backend = await startFakeBackend();
  });
  afterAll(() => backend?.stop());
  beforeEach(async () => {
    shell?.remove();
    shell = installFakeShell();
    backend.answer(shell);
    // A fresh hub for each case, keeping the signed-in account.
    await backend.control("/_control/remote", { device: null, links: [] });
  });

  it("pairs, confirms and revokes links; a blank device name is refused", async () => {
    const hub = new Hub();
    const pairing = await hub.pair("telegram", "Рабочий ноутбук");
    expect(pairing).toMatchObject({ channel: "telegram", code: expect.stringMatching(/^\d{6}$/) });
    expect((await hub.state()).device).toEqual({ name: "Рабочий ноутбук", enabled: true });
    const link = (await backend.control("/_control/remote/link", { channel: "telegram", status: "pending", displayName: "Иван", linkId: "tg/1" })) as { linkId: string };
    expect((await hub.confirm(link.linkId))?.status).toBe("active");
    await expect(hub.setDevice({ name: "   " })).rejects.toMatchObject({ code: "bad_request", status: 400 });
    expect(await hub.setDevice({ enabled: false })).toEqual({ name: "Рабочий ноутбук", enabled: false });
    await hub.revoke("tg/1");
    expect((await hub.state()).links).toEqual([]);
  });

  it("drains bad and good commands, each acknowledged once, and the inbox is empty after", async () => {
    await backend.control("/_control/remote/inbox", {
      commands: [{ kind: "reboot" }, { kind: "stop", target: { chatId: "nope" } }, { kind: "answer" }, { kind: "status" }],
    });
    const logs: string[] = [];
    const inbox = new PhoneInbox(new Hub(), new HubChain((l) => void logs.push(l)), {
      chats: () => [],
      submit: async () => ({ status: "rejected", message: "" }),
      steer: async () => ({ status: "rejected", message: "" }),
      stop: () => undefined,
      openTasks: () => [],
      record: () => undefined,
      log: (l) => void logs.push(l),
    });
    await inbox.drain();
    await inbox.drain();
    const r = await record();
    expect(r.inbox).toEqual([]);
    expect(r.acks.map((a) => a.result.status)).toEqual(["rejected", "stale", "rejected", "accepted"]);
    expect(new Set(r.acks.map((a) => a.id)).size).toBe(4);
    expect(logs).toEqual([]);
  });
});
