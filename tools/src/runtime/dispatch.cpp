// The native tool dispatcher: the pre-run check and the lookup of a tool by its exact name.

#include "velora_tools/dispatch.hpp"

#include "runtime/dispatch_rows.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::dispatch {

namespace {

constexpr std::size_t kEchoChars = 200;
constexpr std::size_t kErrorBytes = 8192;

// Where `count` characters of UTF-8 text starting at `from` end (or the text's end).
std::size_t after_chars(std::string_view text, std::size_t from, std::size_t count) {
  std::size_t i = from;
  for (; i < text.size() && count > 0; --count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// Error texts quote what they were given («…»); a 10 MB argument must not come back as a 10 MB answer.
// Each quoted value is cut at 200 characters with "…", and a text still longer than 8 KB is cut there.
std::string cut_echoes(std::string text) {
  static constexpr std::string_view kOpen = "\u00AB", kClose = "\u00BB", kMore = "\u2026";
  if (text.size() <= kEchoChars) return text;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = text.find(kOpen, pos);
    if (open == std::string::npos) break;
    const std::size_t start = open + kOpen.size();
    const std::size_t close = text.find(kClose, start);
    const std::size_t end = close == std::string::npos ? text.size() : close;
    const std::size_t cut = after_chars(text, start, kEchoChars);
    out.append(text, pos, std::min(cut, end) - pos);
    if (cut < end) out += kMore;
    if (close == std::string::npos) {
      pos = text.size();
      break;
    }
    pos = end;
    out.append(text, pos, kClose.size());
    pos += kClose.size();
  }
  out.append(text, pos, std::string::npos);
  if (out.size() > kErrorBytes) {
    std::size_t cut = kErrorBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += kMore;
  }
  return out;
}

}  // namespace

namespace rows {

Row data(std::string_view name, DataFn fn) {
  return Row{name, [fn = std::move(fn)](const json& args, const cancel::CancelGuardPtr&) -> Answer {
               auto r = fn(args);
               if (!r) return std::unexpected(std::move(r.error()));
               return ToolResponse::success(std::move(*r));
             }};
}

Row with_guard(std::string_view name, GuardedDataFn fn) {
  return Row{name, [fn = std::move(fn)](const json& args, const cancel::CancelGuardPtr& guard) -> Answer {
               auto r = fn(args, guard);
               if (!r) return std::unexpected(std::move(r.error()));
               return ToolResponse::success(std::move(*r));
             }};
}

ToolResponse change_response(const FileChange& change, std::string_view kind) {
  json d = merged(file_change_data(change.path, change.backup_id), change.result);
  if (!change.written) {
    d["written"] = false;
    return ToolResponse::success(std::move(d));
  }
  return ToolResponse::artifact(std::move(d), artifact(change.path, kind));
}

Row with_worker_part(Row row, WorkerPart part) {
  row.worker = std::move(part);
  return row;
}

WorkerPart json_part(DataFn part) {
  return [part = std::move(part)](WorkInput& input) -> std::expected<WorkOutput, std::string> {
    auto answer = part(input.args);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return WorkOutput{std::move(*answer), {}};
  };
}

Row change(std::string_view name, ChangeFn fn, std::string_view kind) {
  return Row{name, [fn = std::move(fn), kind](const json& args, const cancel::CancelGuardPtr&) -> Answer {
               auto r = fn(args);
               if (!r) return std::unexpected(std::move(r.error()));
               return change_response(*r, kind);
             }};
}

Row change_with_guard(std::string_view name, GuardedChangeFn fn, std::string_view kind) {
  return Row{name, [fn = std::move(fn), kind](const json& args, const cancel::CancelGuardPtr& guard) -> Answer {
               auto r = fn(args, guard);
               if (!r) return std::unexpected(std::move(r.error()));
               return change_response(*r, kind);
             }};
}

ToolResponse pdf_pages_response(PdfPagesOutcome outcome) {
  json result = std::move(outcome.result);
  if (!result.is_object()) result = json::object();
  if (!outcome.written.empty()) result["path"] = outcome.written.front();
  result["paths"] = outcome.written;
  if (outcome.backup_id) result["backup_id"] = *outcome.backup_id;
  ToolResponse r = ToolResponse::success(std::move(result));
  for (const auto& path : outcome.written) r.artifacts.push_back(artifact(path, "pdf"));
  return r;
}

Row pdf_pages_row(std::string_view name, PdfPagesFn fn) {
  return Row{name, [fn = std::move(fn)](const json& args, const cancel::CancelGuardPtr& guard) -> Answer {
               auto r = fn(args, guard);
               if (!r) return std::unexpected(std::move(r.error()));
               return pdf_pages_response(std::move(*r));
             }};
}

ToolResponse extract_archive_response(json result) {
  std::string destination;
  if (result.is_object()) {
    auto it = result.find("destination");
    if (it != result.end() && it->is_string()) destination = it->get<std::string>();
  }
  return ToolResponse::artifact(std::move(result), artifact(destination, "folder"));
}

Row extract_archive_row(std::string_view name, GuardedDataFn fn) {
  return Row{name, [fn = std::move(fn)](const json& args, const cancel::CancelGuardPtr& guard) -> Answer {
               auto r = fn(args, guard);
               if (!r) return std::unexpected(std::move(r.error()));
               return extract_archive_response(std::move(*r));
             }};
}

ToolResponse create_directory_response(const std::string& path) {
  return ToolResponse::artifact(json{{"path", path}}, artifact(path, "folder"));
}

Row create_directory_row(std::string_view name, DirectoryFn fn) {
  return Row{name, [fn = std::move(fn)](const json& args, const cancel::CancelGuardPtr&) -> Answer {
               auto r = fn(args);
               if (!r) return std::unexpected(std::move(r.error()));
               return create_directory_response(*r);
             }};
}

}  // namespace rows

std::optional<ToolResponse> precheck(const ToolRequest& request, const cancel::CancelGuardPtr& guard) {
  workspace::set_pending(nullptr, nullptr);
  if (guard && guard->is_cancelled()) return ToolResponse::failure(kNotStartedText);
  if (request.workspace_guard) {
    auto held = workspace::confine_and_hold(request.args, *request.workspace_guard);
    if (!held) return ToolResponse::failure(held.error());
    // The call that follows acts through the folders checked here, not through their names again.
    workspace::set_pending(std::move(*held), &request.args);
  }
  return std::nullopt;
}

std::optional<std::expected<ToolResponse, std::string>> dispatch(std::string_view name, const nlohmann::json& args,
                                                                const cancel::CancelGuardPtr& guard) {
  workspace::ConfinedScope confined(workspace::take_pending(&args));
  cancel::CallScope call(guard);
  for (const auto& row : rows::table()) {
    if (row.name.size() != name.size() || row.name != name) continue;
    // No exception may cross the tool boundary: whatever a tool throws becomes its error text.
    try {
      auto answer = row.run(args, guard);
      if (!answer) return std::expected<ToolResponse, std::string>(std::unexpected(cut_echoes(std::move(answer.error()))));
      if (answer->error) answer->error = cut_echoes(std::move(*answer->error));
      return answer;
    } catch (const std::exception& e) {
      return std::expected<ToolResponse, std::string>(std::unexpected(std::string(e.what())));
    } catch (...) {
      return std::expected<ToolResponse, std::string>(std::unexpected(std::string("внутренняя ошибка")));
    }
  }
  return std::nullopt;
}

const WorkerPart* worker_part(std::string_view tool) {
  for (const auto& row : rows::table())
    if (row.name == tool && row.worker) return &row.worker;
  return nullptr;
}

std::vector<std::string_view> known_names() {
  std::vector<std::string_view> names;
  for (const auto& row : rows::table()) names.push_back(row.name);
  return names;
}

}  // namespace velora_tools::dispatch
