// Side-by-side runs: the page's per-call checks against the JSON round trip
// that sending the same call costs anyway, and the request rules over a long
// conversation against running the request patterns once each.
import { bench, describe } from "vitest";
import { TOOL_NAMES, toolDefinition } from "./catalog";
import { applyArgAliases, coerceToolArgs, nearestToolName, validateToolArgs } from "./checks";
import { REQUEST_PATTERNS } from "./patterns";
import { groupsForRequest } from "./selection";

const def = toolDefinition("xlsx_edit")!;
const call = {
  id: "call_8f2c",
  name: "xlsx_edit",
  arguments: JSON.stringify({
    file_path: "/home/anna/Документы/Отчёт за квартал.xlsx",
    output: "/home/anna/Документы/Отчёт за квартал (итог).xlsx",
    operations: [
      { op: "set_cell", sheet: "Итоги", cell: "B2", value: 125000.5 },
      { op: "set_range", sheet: "Итоги", start: "A5", rows: [["Январь", 1, 2], ["Февраль", 3, 4], ["Март", 5, 6]] },
      { op: "set_style", sheet: "Итоги", range: "A1:E1", bold: true, fill: "#DDDDDD" },
      { op: "freeze", sheet: "Итоги", rows: 1, cols: 0 },
    ],
  }),
};

const args = JSON.parse(call.arguments) as unknown;

describe("per call", () => {
  bench("aliases, coercion, check, name repair", () => {
    const coerced = coerceToolArgs(def, applyArgAliases(def, args));
    validateToolArgs(def, coerced);
    nearestToolName("xlsx_edti", TOOL_NAMES);
  });
  bench("JSON round trip of the call", () => {
    JSON.parse(JSON.stringify({ name: call.name, args, call_id: call.id }));
  });
});

const sentence =
  "Вчера Анна прислала в чате договор поставки и акт сверки за сентябрь, посмотри, пожалуйста, суммы и сроки оплаты. ";
const english = "Then we talked about the weather and the plans for the weekend trip to the lake with friends. ";
let conversation = "";
while (conversation.length < 20_000) conversation += sentence + english;
const patterns = Object.values(REQUEST_PATTERNS);

describe("request rules over a 20 KB conversation", () => {
  let n = 0;
  bench("groupsForRequest", () => {
    // A text not seen before: what is matched, not what is kept.
    groupsForRequest(`${conversation} ${n++}`);
  });
  bench("17 request patterns once each", () => {
    for (const p of patterns) p.test(conversation);
  });
});

// A task in a chat of 200 messages: the conversation's texts are the same as the last task's but
// one exchange, so only those are matched again.
const texts = Array.from({ length: 200 }, (_, i) => (i % 2 ? english : sentence) + ` (${i})`);
let turn = 0;
describe("request rules over a chat of 200 messages, task after task", () => {
  bench("its texts, the earlier ones seen", () => {
    turn++;
    groupsForRequest([...texts, `ещё раз, ход ${turn}`]);
  });
  bench("the same texts joined", () => {
    turn++;
    groupsForRequest([...texts, `ещё раз, ход ${turn}`].join("\n"));
  });
});
