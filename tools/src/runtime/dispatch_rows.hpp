#pragma once
// How one row of the dispatcher's table turns a tool function's result into a ToolResponse.
// Rows are listed in dispatch_table.cpp; to add a tool, add one line there with the helper that
// matches the tool function's result:
//   data(name, fn)                  fn(args) -> expected<json, string>; "data" = the result
//   change(name, fn, kind)          fn(args) -> expected<FileChange, string>; "data" = the file-change
//                                   data with the function's own result members merged over it, one
//                                   artifact of the path with the kind (covers the "merged change" rows)
//   change_with_guard(name, fn, kind)   the same for fn(args, guard): long writers that honour a stop
//   with_guard(name, fn)            fn(args, guard) -> expected<json, string> (run_command)
//   pdf_pages_row / extract_archive_row / create_directory_row for the three special answers (the
//                                   first two take the call's guard)
// A tool that hands the parsing of a file from outside to a reader worker wraps its row in
// with_worker_part(row, part).

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/dispatch.hpp"

namespace velora_tools::dispatch::rows {

using json = nlohmann::json;
using Answer = std::expected<ToolResponse, std::string>;
using Runner = std::function<Answer(const json& args, const cancel::CancelGuardPtr& guard)>;

struct Row {
  std::string_view name;
  Runner run;
  WorkerPart worker = nullptr;  // the part a reader worker does, for a tool that hands one over
};

using DataFn = std::function<std::expected<json, std::string>(const json&)>;
using GuardedDataFn = std::function<std::expected<json, std::string>(const json&, const cancel::CancelGuardPtr&)>;
using ChangeFn = std::function<std::expected<FileChange, std::string>(const json&)>;
using GuardedChangeFn = std::function<std::expected<FileChange, std::string>(const json&, const cancel::CancelGuardPtr&)>;
using PdfPagesFn = std::function<std::expected<PdfPagesOutcome, std::string>(const json&, const cancel::CancelGuardPtr&)>;
using DirectoryFn = std::function<std::expected<std::string, std::string>(const json&)>;

Row data(std::string_view name, DataFn fn);
Row with_guard(std::string_view name, GuardedDataFn fn);
Row change(std::string_view name, ChangeFn fn, std::string_view kind);
Row change_with_guard(std::string_view name, GuardedChangeFn fn, std::string_view kind);
Row pdf_pages_row(std::string_view name, PdfPagesFn fn);
Row extract_archive_row(std::string_view name, GuardedDataFn fn);
Row create_directory_row(std::string_view name, DirectoryFn fn);
// The row with the part of its work that a reader worker does (dispatch::worker_part).
Row with_worker_part(Row row, WorkerPart part);
// A part that takes the arguments alone and answers JSON alone.
WorkerPart json_part(DataFn part);

// The answer builders, shared by the rows and their tests.
ToolResponse change_response(const FileChange& change, std::string_view kind);
ToolResponse pdf_pages_response(PdfPagesOutcome outcome);
ToolResponse extract_archive_response(json result);
ToolResponse create_directory_response(const std::string& path);

// The rows of every tool that exists in this build (dispatch_table.cpp).
const std::vector<Row>& table();

}  // namespace velora_tools::dispatch::rows
