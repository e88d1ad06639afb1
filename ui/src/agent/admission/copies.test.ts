import { describe, expect, it, vi } from "vitest";

// Which paths exist, as file_info would answer; and the user's answer to the copy-or-change question.
const existing = new Set<string>();
vi.mock("../../catalog", () => ({
  executeNativeTool: vi.fn(async (call: { args: { path: string } }) =>
    existing.has(call.args.path) ? { ok: true, data: { size: 10 } } : { ok: false, error: "нет" },
  ),
}));
vi.mock("../runtime/ask", () => ({
  askUser: vi.fn(async (_rt: unknown, call: { args: { questions: { question: string }[] } }) => ({
    ok: true,
    data: { answers: { [call.args.questions[0].question]: "Сохранить в копию рядом (рекомендуется)" } },
  })),
}));

import type { AgentRuntime } from "../runtime/AgentRuntime";
import { CopyDecisions } from "./copies";

const rt = { task: { id: "t", request: "Сохрани вложение", amendments: [] }, callbacks: { onQuestion: () => undefined }, log: () => undefined } as unknown as AgentRuntime;

describe("a saved attachment over an existing file", () => {
  existing.add("/home/a/work/счёт.pdf");
  existing.add("/home/a/work/Почта");
  const rows: [string, string | null][] = [
    ["/home/a/work/счёт.pdf", "/home/a/work/счёт (ВЕЛОРА).pdf"],
    ["/home/a/work/новый.pdf", null],
    ["/home/a/work/Почта", null],
  ];
  it.each(rows)("%s", async (destination, redirected) => {
    const out = await new CopyDecisions(() => false).apply(rt, "email_get_attachment", { id: "1", index: 1, destination });
    expect(out?.args.destination ?? null).toBe(redirected);
  });
});
