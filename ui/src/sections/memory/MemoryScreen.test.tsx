import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { InPageRecordsBackend } from "../../records/testing/inPageBackend";
import { inMemoryStorage } from "../../records/vault/memoryStorage";
import type { VaultTransport } from "../../records/vault/types";
import { VaultSync } from "../../records/vault/VaultSync";
import { MemoryScreen } from "./MemoryScreen";
import { MemoryStore } from "../../records/memory/store";

function store(transport?: VaultTransport) {
  const backend = new InPageRecordsBackend();
  const call = async (method: string, path: string, body?: unknown) => {
    const r = backend.handle(method, path, body ?? null);
    if (r.status !== 200) throw { code: "provider_error", message: `status ${r.status}` };
    return r.body;
  };
  const t = transport ?? {
    changes: (since: number, limit: number) => call("GET", `/memory/v1/changes?since=${since}&limit=${limit}`),
    batch: (changes: unknown, extra: object) => call("POST", "/memory/v1/batch", { changes, ...extra }),
  };
  const s = new MemoryStore({ userId: "u1", vault: new VaultSync({ userId: "u1", transport: t, storage: inMemoryStorage() }), transport: { erase: () => call("POST", "/memory/v1/erase", { confirm: "erase" }) } });
  return { s, backend };
}

describe("the memory screen", () => {
  beforeEach(() => localStorage.clear());
  afterEach(cleanup);

  it("refuses an edit the filter refuses, with the screen's own text, and keeps the entry", async () => {
    const { s, backend } = store();
    await s.load();
    await s.put({ kind: "about", text: "Бухгалтер", source: { channel: "app" }, createdAt: "2026-01-05T10:00:00Z" });
    render(<MemoryScreen store={s} />);
    await screen.findByText("Бухгалтер");
    expect(screen.getByText(/5 января · с телефона/)).toBeTruthy();
    fireEvent.click(screen.getByText("Изменить"));
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "пароль от почты qwerty" } });
    fireEvent.click(screen.getByText("Сохранить"));
    expect(await screen.findByText("Пароли, коды и ключи в память не записываются.")).toBeTruthy();
    expect(s.entries().map((e) => e.text)).toEqual(["Бухгалтер"]);
    expect(backend.dump("/memory/v1").records.map((r) => (r.data as { text: string }).text)).toEqual(["Бухгалтер"]);
  });

  it("says the copy is local when the backend cannot be reached", async () => {
    const down: VaultTransport = { changes: () => Promise.reject(new Error("down")), batch: () => Promise.reject(new Error("down")) };
    const { s } = store(down);
    render(<MemoryScreen store={s} />);
    expect(await screen.findByText("Не удалось обновить с сервера — показана копия на этом компьютере.")).toBeTruthy();
    expect(screen.getByText("Пока пусто. ВЕЛОРА запоминает важное по ходу задач.")).toBeTruthy();
  });

  it("the switch turns memory off on the backend too", async () => {
    const { s, backend } = store();
    render(<MemoryScreen store={s} />);
    const sw = await screen.findByRole("switch");
    await act(async () => {
      fireEvent.click(sw);
    });
    await waitFor(() => expect(backend.dump("/memory/v1").records.find((r) => r.id === "settings")?.data).toEqual({ enabled: false }));
    expect(screen.getByText("ВЕЛОРА не запоминает новое и не учитывает записанное. Записи хранятся, пока вы их не удалите.")).toBeTruthy();
  });
});
