import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { dictionary } from "../i18n/language";
import type { CreditsActions } from "./actions";
import { DAY_MS, parseCurrentPlan, type Plan } from "./credits";
import { CreditsRing, TaskCredits } from "./CreditsCards";
import { PaymentPageUnavailable } from "./payments";

const d = dictionary();
const now = Date.UTC(2026, 4, 20, 12);
afterEach(() => localStorage.clear());

const plan = (plan_id: string, title: string, price_rub: number, monthly_credits: number, kind = "subscription"): Plan => ({
  plan_id,
  title,
  kind,
  enabled: true,
  price_rub,
  monthly_credits,
});
const plans = [plan("free", "Бесплатный", 0, 300), plan("start", "Старт", 490, 1000), plan("pro", "Про", 1490, 4000), plan("pack", "Пакет", 290, 500, "topup")];

function actions(patch: Partial<CreditsActions> = {}): CreditsActions {
  return {
    balance: { credits_balance: 0, credits_reserved: 0, credits_available: 0, percent_remaining: 0, total_granted: 300, total_spent: 300, nearest_lot_expires_at: null },
    available: 0,
    currentPlan: parseCurrentPlan({ plan_id: "free", title: "Бесплатный", monthly_credits: 300 }),
    payment: null,
    checkingPayment: false,
    paymentFailed: false,
    cancelPayment: vi.fn(),
    openBilling: vi.fn(),
    continueTask: vi.fn(),
    plans,
    isGuest: false,
    quickBuy: true,
    buyPlan: vi.fn(async () => undefined),
    typicalTaskCredits: 50,
    topup: null,
    userId: "u1",
    ...patch,
  };
}

const clock = () => now;

describe("pause card", () => {
  it("offers the two paid plans to a free user, the bigger as primary, and reports a failed purchase", async () => {
    const a = actions({ buyPlan: vi.fn(async () => Promise.reject(new PaymentPageUnavailable())) });
    const { container } = render(<TaskCredits task={{ id: "t1", status: "waiting_credits", creditsWait: { code: "insufficient_credits" } }} actions={a} now={clock} />);
    expect(screen.getByText(d.account.creditsPause.pausedTitle)).toBeTruthy();
    expect(container.textContent).toContain(d.account.creditsPause.nextFree(300, "1 июня"));
    const offers = [...container.querySelectorAll(".credits-offer")].map((b) => `${b.querySelector("strong")?.textContent}${b.classList.contains("primary") ? "*" : ""}`);
    expect(offers).toEqual(["Старт", "Про*"]);
    expect(container.textContent).toContain(d.account.billing.tasksLikeYours(80, 50));
    expect(container.textContent).toContain(d.account.creditsPause.offersAutoRenew);
    fireEvent.click(screen.getByText("Про"));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(`${d.account.billing.errorOpenPayment}: ${d.account.billing.paymentPageUnavailable}`));
    expect(a.buyPlan).toHaveBeenCalledWith(plans[2]);
    fireEvent.click(screen.getByText(d.account.creditsPause.allOptions));
    expect(a.openBilling).toHaveBeenCalled();
  });

  it("while a payment is in progress, waits for it and can close it", () => {
    const a = actions({ payment: { paymentId: "p", url: "https://x", planId: "pro", planTitle: "Про", startedAt: now, topup: false } });
    render(<TaskCredits task={{ id: "t1", status: "waiting_credits" }} actions={a} now={clock} />);
    expect(screen.getByText(d.account.creditsPause.waitingNote)).toBeTruthy();
    fireEvent.click(screen.getByText(d.account.creditsPause.closePayment));
    expect(a.cancelPayment).toHaveBeenCalled();
  });

  it("a waitlisted free seat: its own title, no next grant; without offers a top-up button", () => {
    const a = actions({ quickBuy: false, currentPlan: parseCurrentPlan({ plan_id: "free", monthly_credits: 300, free_seat: "waitlisted" }), paymentFailed: true });
    const { container } = render(<TaskCredits task={{ id: "t1", status: "waiting_credits" }} actions={a} now={clock} />);
    expect(screen.getByText(d.account.creditsPause.waitlistedTitle)).toBeTruthy();
    expect(container.textContent).not.toContain("1 июня");
    expect(screen.getByText(d.account.creditsPause.paymentFailed)).toBeTruthy();
    fireEvent.click(screen.getByText(d.account.creditsPause.topUp));
    expect(a.openBilling).toHaveBeenCalled();
  });
});

describe("finished card and low note", () => {
  const finishedAt = new Date(now - 5 * 60_000).toISOString();
  it("a task finished on the service within 15 minutes while nothing is left", () => {
    render(<TaskCredits task={{ id: "t1", status: "completed", creditsWrittenOff: 4, finishedAt }} actions={actions()} now={clock} />);
    expect(screen.getByText(d.account.creditsPause.finishedFree)).toBeTruthy();
  });

  it.each([
    ["later than 15 minutes", { finishedAt: new Date(now - 16 * 60_000).toISOString() }, {}],
    ["credits came back", {}, { available: 10 }],
  ])("no finished card %s", (_n, task, patch) => {
    const { container } = render(<TaskCredits task={{ id: "t1", status: "completed", creditsWrittenOff: 4, finishedAt, ...task }} actions={actions(patch)} now={clock} />);
    expect(container.querySelector(".credits-card")).toBeNull();
  });

  it("the one-task note can be hidden", () => {
    render(<TaskCredits task={{ id: "t1", status: "completed", creditsUsed: 30, finishedAt }} actions={actions({ available: 40 })} now={clock} />);
    expect(screen.getByText(d.chat.execution.creditsLow.text)).toBeTruthy();
    fireEvent.click(screen.getByText(d.account.creditsLow.hide));
    expect(screen.queryByText(d.chat.execution.creditsLow.text)).toBeNull();
  });
});

describe("credits ring", () => {
  it.each([
    [150, "low"],
    [90, "critical"],
    [900, "normal"],
  ])("%d of 1000 monthly credits is %s", (available, level) => {
    const a = actions({ available, currentPlan: parseCurrentPlan({ plan_id: "start", title: "Старт", price_rub: 490, monthly_credits: 1000 }) });
    render(<CreditsRing actions={a} now={clock} />);
    expect(screen.getByRole("button").className).toContain(level);
  });

  it("says what is left, how far it goes, the plan and its end in its name", () => {
    const a = actions({
      available: 120,
      currentPlan: parseCurrentPlan({ plan_id: "pro", title: "Про", price_rub: 1490, monthly_credits: 4000, subscription_expires_at: now + 3 * DAY_MS }),
    });
    render(<CreditsRing actions={a} now={clock} />);
    const ring = screen.getByRole("button");
    expect(ring.getAttribute("aria-label")).toBe(
      ["Доступно кредитов: 120", "Хватит примерно на 2 задачи", "Тариф «Про» — 4 тыс в месяц", "Действует до 23 мая, без продления"].join(". "),
    );
    fireEvent.click(ring);
    expect(a.openBilling).toHaveBeenCalled();
  });

  it("stays away without a balance", () => {
    const { container } = render(<CreditsRing actions={actions({ available: null })} />);
    expect(container.innerHTML).toBe("");
  });
});
