// duplicates_report: the duplicate finder's groups into a workbook, deleting nothing.

import type { ToolResponse } from "../client";
import { baseName, failed, given, objectOf, without, workbookArtifact, type Args, type StepRunner } from "./runtime";
import { NEED_OUTPUT } from "./tableQueryToXlsx";
import { folderOf } from "../../platform/paths";

const NOTE = "Список групп перенесён из find_duplicates без участия модели; удаление — только по решению пользователя";


export async function duplicatesReport(args: Args, runner: StepRunner): Promise<ToolResponse> {
  if (!given(args.output)) return failed(NEED_OUTPUT);
  const output = args.output;
  const found = await runner.call("find_duplicates", without(args, "output"));
  if (!found.ok) return failed(found.error ?? "find_duplicates не удался");
  const data = objectOf(found.data);
  const groups = Array.isArray(data.groups) ? data.groups.map(objectOf) : [];
  const rows: unknown[][] = [];
  groups.forEach((group, index) => {
    const size = typeof group.size === "number" ? group.size : null;
    const files = Array.isArray(group.files) ? group.files.map(objectOf) : [];
    for (const file of files) {
      const path = typeof file.path === "string" ? file.path : "";
      const modified = typeof file.modified === "string" ? file.modified : null;
      rows.push([index + 1, baseName(path), folderOf(path), size, modified]);
    }
  });
  const truncated = data.truncated === true;
  const summary = [
    ["Групп одинаковых файлов", groups.length],
    ["Лишних копий", data.duplicate_files ?? null],
    ["Занято лишними копиями, байт", data.wasted_bytes ?? null],
    ["Поиск обрезан по времени", truncated ? "да" : "нет"],
  ];
  const written = await runner.call("create_xlsx", {
    path: output,
    sheets: [
      { name: "Дубли", headers: ["Группа", "Файл", "Папка", "Размер, байт", "Изменён"], rows },
      { name: "Сводка", headers: ["Показатель", "Значение"], rows: summary },
    ],
  });
  if (!written.ok) return failed(written.error ?? "create_xlsx не удался");
  return {
    ok: true,
    data: {
      output,
      groups: groups.length,
      duplicate_files: data.duplicate_files ?? null,
      wasted_bytes: data.wasted_bytes ?? null,
      truncated,
      rows_written: rows.length,
      note: NOTE,
    },
    artifacts: [workbookArtifact(output)],
  };
}
