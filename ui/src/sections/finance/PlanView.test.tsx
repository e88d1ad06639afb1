import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { CARD_ID, CATEGORY_ID, FinanceVault, formatScreenMoney } from "../../records/finance/model";
import { account, engineWith, plan } from "../../records/finance/testing";
import { gridStep, PlanView } from "./PlanView";

afterEach(cleanup);

it("picks grid steps of 1, 2 or 5 times a power of ten", () => {
  expect([gridStep(90), gridStep(400), gridStep(1300), gridStep(0)]).toEqual([50, 200, 500, 1]);
});

it("reads the forecast under the arrow keys and warns before the balance goes below zero", async () => {
  const { sync } = await engineWith([account(CARD_ID, { name: "Карта", openingBalance: 100_000 }), plan({ date: "2026-06-10", amount: 150_000, categoryId: CATEGORY_ID.home, counterparty: "Аренда" }, "p")]);
  const f = new FinanceVault(sync);
  render(<PlanView finance={f} state={f.state} today="2026-06-15" money={(k, c) => formatScreenMoney(k, c, "ru")} onPlan={() => undefined} onError={() => undefined} />);
  expect(screen.getByText(/К 15 июня может не хватить ≈ 500\s₽/)).toBeTruthy();
  expect(document.querySelector('[aria-label="Впереди по плану"] li')!.textContent).toMatch(/^10 июняАрендане записано−1\s500\s₽$/);
  const readout = () => document.querySelector(".finance-readout")!.textContent!;
  expect(readout()).toMatch(/^Сегодня, 15 июня · −500\s₽ · Аренда/);
  fireEvent.keyDown(screen.getByRole("img", { name: /^Остаток/ }), { key: "ArrowRight" });
  expect(readout()).toMatch(/^16 июня · −500\s₽$/);
});
