import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { dictionary } from "../i18n/language";
import { fail, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { RefundSection } from "./BillingSection";

const d = dictionary();
const t = d.account.refund;
let shell: FakeShell;
beforeEach(() => (shell = installFakeShell()));
afterEach(() => shell.remove());

const quote = (amount: number) => ({
  available: true,
  reason: null,
  amount_rub: amount,
  payment_amount_rub: 1490,
  periods: [],
  credits_written_off: 4000,
});

describe("refund of unused money", () => {
  it("quotes, takes a changed quote, refunds the new amount and says it is done", async () => {
    const posted: unknown[] = [];
    let amount = 745;
    shell.on("api_request", (args) => {
      if (args.method === "GET" && args.path === "/billing/refund") return ok(quote(amount));
      if (args.method === "POST" && args.path === "/billing/refund") {
        posted.push(args.body);
        const expected = (args.body as { expected_amount_rub?: number }).expected_amount_rub;
        if (expected !== 700) return fail({ code: "conflict", message: "x", status: 409, details: { reason: "quote_changed", quote: quote(700) } });
        return ok({ amount_rub: 700 });
      }
      return fail({ code: "not_found", message: "x", status: 404 });
    });
    let refunded: number | null = null;
    render(<RefundSection onRefunded={(a) => (refunded = a)} />);
    expect(screen.getByText(t.intro)).toBeTruthy();
    fireEvent.click(screen.getByText(t.calculate));
    const first = await screen.findByText(/^К возврату 745/);
    expect(first.textContent).toMatch(/из внесённых 1\s490/);
    expect(screen.getByText(/^После возврата спишется 4\s000 кредитов/)).toBeTruthy();
    amount = 700;
    fireEvent.click(screen.getByRole("button", { name: /745/ }));
    await screen.findByText(t.quoteChanged);
    expect(screen.getByText(/^К возврату 700/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /700/ }));
    await waitFor(() => expect(refunded).toBe(700));
    expect(screen.getByText(/^Возврат 700\s₽ оформлен/)).toBeTruthy();
    expect(posted).toEqual([{ expected_amount_rub: 745 }, { expected_amount_rub: 700 }]);
  });

  it.each([
    ["tasks_running", t.unavailable.tasks_running],
    ["something_new", t.unavailableGeneric],
  ])("a quote that is not available (%s) explains why and closes", async (reason, text) => {
    shell.on("api_request", () => ok({ available: false, reason }));
    render(<RefundSection onRefunded={() => undefined} />);
    fireEvent.click(screen.getByText(t.calculate));
    await screen.findByText(text);
    fireEvent.click(screen.getByText(t.close));
    expect(screen.getByText(t.calculate)).toBeTruthy();
  });

  it("a failed quote stays idle with the error", async () => {
    shell.on("api_request", () => fail({ code: "internal", message: "boom", status: 500 }));
    render(<RefundSection onRefunded={() => undefined} />);
    fireEvent.click(screen.getByText(t.calculate));
    expect((await screen.findByRole("alert")).textContent).toContain(t.errorQuote);
    expect(screen.getByText(t.calculate)).toBeTruthy();
  });
});
