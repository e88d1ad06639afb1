import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { dictionary } from "../../i18n/language";
import { providersOf } from "../../connections/client";
import { ConnectCard, DECLINED_REASON, PermissionCard, QuestionCard, type MailConnector } from "./Cards";

const d = dictionary();
const p = d.chat.permission;
const buttons = () => screen.getAllByRole("button").map((b) => b.textContent?.trim());

describe("permission card", () => {
  it.each([
    ["cost checkpoint", { name: "task_cost_checkpoint" }, [p.stop, p.continue]],
    ["computer use", { name: "mouse_click", args: { x: 1, y: 2 } }, [p.deny, p.onlyNow, p.allowComputer]],
    ["sending to a model", { name: "send_to_model" }, [p.deny, p.always, p.once]],
    ["a rememberable call", { name: "write_file", args: { path: "/tmp/a" } }, [p.deny, p.untilTaskEnd, p.once]],
    ["asked afresh every time", { name: "email_send", args: {} }, [p.deny, p.once]],
  ])("%s", (_n, call, expected) => {
    const resolve = vi.fn();
    render(<PermissionCard request={{ call, title: "Записать файл", details: "{}", resolve }} />);
    expect(buttons().filter((b) => b !== p.details)).toEqual(expected);
    fireEvent.click(screen.getByRole("button", { name: expected[expected.length - 1] }));
    fireEvent.click(screen.getByRole("button", { name: expected[0] }));
    expect(resolve).toHaveBeenCalledTimes(1);
    expect(resolve.mock.calls[0][0]).toBe(true);
  });
  it("shows the computer heading with the title and scope before the command", () => {
    render(<PermissionCard request={{ call: { name: "mouse_click" }, title: "Нажать", command: "click 1,2", resolve: () => undefined }} />);
    expect(screen.getByRole("heading").textContent).toContain(p.computerTitle);
    expect(screen.getByText(p.computerScope)).toBeTruthy();
  });
});

describe("question card", () => {
  const q = d.chat.question;
  it("starts a question without options with its free answer open, and answers joined picks and text", () => {
    const resolve = vi.fn(() => true);
    render(
      <QuestionCard
        request={{
          questions: [
            { question: "Куда?", options: [] },
            { question: "Что?", multiSelect: true, options: [{ label: "A" }, { label: "B" }] },
            { question: "Как?", options: [{ label: "X" }, { label: "Y" }] },
          ],
          step: { index: 2, total: 3 },
          resolve,
        }}
      />,
    );
    expect(screen.getByText(q.eyebrowStep(2, 3))).toBeTruthy();
    const answer = screen.getByRole("button", { name: q.answer }) as HTMLButtonElement;
    expect(answer.disabled).toBe(true);
    fireEvent.change(screen.getAllByRole("textbox")[0], { target: { value: "  в папку  " } });
    fireEvent.click(screen.getByRole("button", { name: "A" }));
    const others = screen.getAllByRole("button", { name: new RegExp(q.other) });
    fireEvent.click(others[1]);
    fireEvent.change(screen.getAllByRole("textbox")[1], { target: { value: "C" } });
    // Single choice: the free answer opens, then a pick closes it.
    fireEvent.click(others[2]);
    expect(screen.getAllByRole("textbox")).toHaveLength(3);
    fireEvent.click(screen.getByRole("button", { name: "Y" }));
    expect(screen.getAllByRole("textbox")).toHaveLength(2);
    expect(answer.disabled).toBe(false);
    fireEvent.click(answer);
    expect(resolve).toHaveBeenCalledWith({ "Куда?": "в папку", "Что?": "A, C", "Как?": "Y" });
  });
  it("puts dictated phrases into the first open free answer", () => {
    let target: ((s: string) => void) | null = null;
    render(<QuestionCard request={{ questions: [{ question: "Q", options: [] }], resolve: () => true }} dictation={{ voice: null, setAnswerTarget: (fn) => (target = fn) }} />);
    act(() => target?.("раз"));
    act(() => target?.("два"));
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("раз два");
  });
});

describe("connect card", () => {
  const c = d.account.connect;
  const providers = [
    { id: "yandex", auth: "oauth" },
    { id: "mailru", auth: "app_password" },
  ];
  it("offers a button per OAuth provider and names the password-only ones when given the runtime's bare ids", () => {
    const connector: MailConnector = { connectInBrowser: () => new Promise<{ account: string }>(() => undefined), completeWithCode: vi.fn() };
    render(<ConnectCard request={{ providers: providersOf(["yandex", "mailru", "imap", "nosuch"]), resolve: vi.fn() }} connector={connector} />);
    expect(screen.getByRole("button", { name: /Яндекс/ })).toBeTruthy();
    const k = d.account.mailProviders;
    expect(screen.getByText(c.passwordOnly(`${k.mailru.title} и ${k.imap.title}`))).toBeTruthy();
  });
  it("declines once; later presses change nothing", () => {
    const resolve = vi.fn();
    const connector: MailConnector = { connectInBrowser: () => new Promise<{ account: string }>(() => undefined), completeWithCode: vi.fn() };
    render(<ConnectCard request={{ providers, resolve }} connector={connector} />);
    expect(screen.getByText(c.passwordOnly("Mail.ru"))).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: c.decline }));
    fireEvent.click(screen.getByRole("button", { name: c.decline }));
    expect(resolve).toHaveBeenCalledTimes(1);
    expect(resolve).toHaveBeenCalledWith({ connected: false, reason: DECLINED_REASON, code: "declined" });
  });
  it("follows the browser flow's stages and resolves with the account", async () => {
    const resolve = vi.fn();
    let stage: (s: "opening" | "waiting" | "connecting" | "connected") => void = () => undefined;
    let done: (v: { account: string }) => void = () => undefined;
    const connector: MailConnector = {
      connectInBrowser: (_p, onStage) => ((stage = onStage), new Promise((r) => (done = r))),
      completeWithCode: vi.fn(),
    };
    render(<ConnectCard request={{ providers, resolve }} connector={connector} />);
    fireEvent.click(screen.getByRole("button", { name: /Яндекс/ }));
    act(() => stage("waiting"));
    expect(screen.getByRole("heading").textContent).toBe(c.waiting);
    expect(screen.getByRole("button", { name: c.connectByCode })).toBeTruthy();
    await act(async () => done({ account: "me@ya.ru" }));
    expect(screen.getByText(c.done("me@ya.ru"))).toBeTruthy();
    expect(resolve).toHaveBeenCalledWith({ connected: true, account: "me@ya.ru" });
  });
  it.each([
    ["no browser opened the link", false],
    ["a browser opened it", true],
  ])("where %s, says so with the link to copy only then", (_what, opened) => {
    let stage: Parameters<MailConnector["connectInBrowser"]>[1] = () => undefined;
    const connector: MailConnector = {
      connectInBrowser: (_p, onStage) => ((stage = onStage), new Promise<{ account: string }>(() => undefined)),
      completeWithCode: vi.fn(),
    };
    render(<ConnectCard request={{ providers, resolve: vi.fn() }} connector={connector} />);
    fireEvent.click(screen.getByRole("button", { name: /Яндекс/ }));
    const url = "https://oauth.example.test/authorize?state=s";
    act(() => stage("waiting", { url, browserOpened: opened }));
    expect(screen.queryByText(d.account.connections.browserNotOpened) !== null).toBe(!opened);
    expect(screen.queryByRole<HTMLInputElement>("textbox", { name: d.account.connections.consentLink })?.value ?? null).toBe(opened ? null : url);
    expect(screen.getByRole("button", { name: c.decline })).toBeTruthy();
  });
});
