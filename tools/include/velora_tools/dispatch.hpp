#pragma once
// The records of one native tool call and its answer, the builders of the answer's data for
// file-changing tools, and the dispatcher that runs the 39 tools of the tools library.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/cancel.hpp"
#include "velora_tools/json_text.hpp"

namespace velora_tools::dispatch {

struct ToolRequest {
  std::string name;
  nlohmann::json args = nullptr;
  std::optional<std::string> call_id;
  std::optional<std::string> task_id;
  std::optional<std::string> workspace_guard;
  std::optional<std::string> browser_session_id;

  // Reads the object or positional-array form. The refusal texts name the field the way the JSON
  // reader does ("missing field `name`", "invalid type: ..., expected ...", "invalid length ...").
  // A parsed value cannot show a key given twice; use `parse` on the text for that check.
  static std::expected<ToolRequest, std::string> from_json(const nlohmann::json& value);

  // Parses the JSON text and reads it; also refuses a key given twice ("duplicate field `...`").
  static std::expected<ToolRequest, std::string> parse(std::string_view text);
};

struct ToolResponse {
  bool ok = false;
  // Kept in the order its maker built it: a record with a fixed key order (the mail rows) stays
  // in that order, and data made as a plain json object arrives, as ever, in key order.
  std::optional<nlohmann::ordered_json> data;
  // The data as JSON text already in the library's own form, in place of `data`: a page read that
  // arrives as such text leaves as it came, never parsed and written out again.
  std::optional<json_text::Dumped> data_text;
  std::optional<std::string> error;
  std::vector<nlohmann::ordered_json> artifacts;

  static ToolResponse failure(std::string text);
  static ToolResponse success(nlohmann::ordered_json data);
  static ToolResponse artifact(nlohmann::ordered_json data, nlohmann::ordered_json artifact);
  static ToolResponse success_text(json_text::Dumped data);

  // {"ok", "data"?, "error"?, "artifacts"? (only when not empty)} in this order.
  nlohmann::ordered_json to_json() const;
  // to_json() as text; invalid UTF-8 in file names is replaced, never thrown on. `data_text` goes
  // in as it is.
  std::string dump() const;
};

// {"name", "path", "kind"} in this order; the name is the last component of the path (a trailing
// slash ignored), or the whole path when it has none.
nlohmann::ordered_json artifact(std::string_view path, std::string_view kind);

// {"path", "backup_id"?}: "backup_id" only when a backup was taken.
nlohmann::json file_change_data(std::string_view path, const std::optional<std::string>& backup_id);

// Copies every member of `extra` over `base` when both are objects; otherwise `base` unchanged.
nlohmann::json merged(nlohmann::json base, const nlohmann::json& extra);

// What a tool that changed one file gives the dispatcher: the file, the backup id of its previous
// version (none when nothing was stored) and the tool's own members, merged over
// {"path", "backup_id"} (e.g. {"replaced": 3} for edit_file).
struct FileChange {
  std::string path;
  std::optional<std::string> backup_id;
  nlohmann::json result = nullptr;
  // False when the tool found nothing to change and wrote nothing: the answer says so
  // ("written": false) and names no artifact.
  bool written = true;
};

// What `pdf_pages` gives: its result object, the PDF files it wrote in order and the backup id.
struct PdfPagesOutcome {
  nlohmann::json result = nlohmann::json::object();
  std::vector<std::string> written;
  std::optional<std::string> backup_id;
};

inline constexpr const char* kNotStartedText = "Выполнение остановлено пользователем; действие не запускалось";

// Whether the call may run at all: nothing means go on; a response ends the call (cancelled
// before start, or refused by the workspace guard).
std::optional<ToolResponse> precheck(const ToolRequest& request, const cancel::CancelGuardPtr& guard);

// Runs a tool of the table on the calling thread. Nothing: the name is not in the table (the
// arguments are not read). An error text: the tool refused or failed, and the whole call is to be
// rejected with it. Otherwise the tool's response.
std::optional<std::expected<ToolResponse, std::string>> dispatch(std::string_view name, const nlohmann::json& args,
                                                                const cancel::CancelGuardPtr& guard);

// The names the dispatcher answers (exact, case-sensitive), in table order.
std::vector<std::string_view> known_names();

// The part of a tool's work that a reader worker does for it. A tool that changes a file keeps its
// backup and its writing in the program, which holds the backup store, and hands the parsing of the
// file from outside to a worker (reader_worker::work), which runs this part of the tool's row with
// the arguments the tool sent: its answer, or an error text. Beside the arguments a part may get
// bytes and the descriptors of files the tool opened itself (the part's own: whatever it leaves is
// closed after it), and beside its answer it may give bytes back (a picture, the pages' texts).
struct WorkInput {
  nlohmann::json args = nlohmann::json::object();
  std::string body;
  std::vector<int> fds;
};
struct WorkOutput {
  nlohmann::json answer;
  std::string body;
};
using WorkerPart = std::function<std::expected<WorkOutput, std::string>(WorkInput& input)>;
// The tool's worker part, or null when its row has none.
const WorkerPart* worker_part(std::string_view tool);

}  // namespace velora_tools::dispatch
