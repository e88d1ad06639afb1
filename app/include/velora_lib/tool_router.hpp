#pragma once
// The tool-call bridge: the command `execute_tool`, which answers one tool call of the page's
// agent, and the tool router `route_tool`, which decides which module runs a tool and turns the
// module's answer into a ToolResponse.
//
// The router asks, in this order: the tools runtime's pre-check; the browser family (names that
// begin with "browser_"); `read_pdf` with "ocr" JSON true (text recognition); the tools library's
// dispatcher; the shell's modules, one line each in the table of tool_modules.cpp; and last it
// answers that no module knows the tool. A name that belongs to the browser family or to text
// recognition never reaches another module: without its module it is an unknown tool.
//
// The command answers from events, never from a waiting thread: the router's completion or the
// call's cancellation, whichever comes first, the cancellation looked at first. Routers run on a
// thread of their own per call, so a router that a cancel abandoned (its module runs on until it
// returns) never holds a thread that other commands need.

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_lib/ipc.hpp"
#include "velora_lib/state.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_lib::tool_router {

using json = nlohmann::json;
using velora_tools::cancel::CancelGuardPtr;
using velora_tools::dispatch::ToolRequest;
using velora_tools::dispatch::ToolResponse;

// A module's refusal that rejects the `execute_tool` command itself, instead of answering a
// failed tool answer (the mail tools answer this way).
struct Rejection {
  std::string text;
  bool operator==(const Rejection&) const = default;
};

// What the router gives the command: the tool answer, or a rejection of the command.
using Routed = std::expected<ToolResponse, Rejection>;

// One tool call as a module sees it.
struct ToolCall {
  state::Registry& app;  // the application handle: the managed states
  const std::string& label;
  const ToolRequest& request;
  const CancelGuardPtr& guard;  // empty when the request has no call id
  // The folders the workspace guard's check held open, in a guarded call: a module that reads or
  // writes files acts through them (velora_tools::workspace::ConfinedScope), never by name again.
  std::shared_ptr<const velora_tools::workspace::HeldFolders> held;

  const std::string& name() const { return request.name; }
  const json& args() const { return request.args; }
  const std::optional<std::string>& call_id() const { return request.call_id; }
  const std::optional<std::string>& task_id() const { return request.task_id; }
};

// Where in the router's order a module is asked.
enum class Stage {
  Browser,  // names that begin with "browser_"
  Ocr,      // read_pdf with "ocr" JSON true
  Shell,    // names the tools library does not know, after the dispatcher
};

// One line of the routing table.
struct Module {
  std::string_view name;  // shown in tests and diagnostics
  Stage stage;
  std::function<bool(const ToolCall&)> takes;
  std::function<Routed(const ToolCall&)> run;
};

// `takes` for a module asked by exact names, and for one that has its own predicate.
std::function<bool(const ToolCall&)> names(std::vector<std::string_view> exact);
std::function<bool(const ToolCall&)> named_by(bool (*handles)(std::string_view name));

// The routing table: modules in the order they are asked. Modules may join while calls run.
class Table {
 public:
  Table() = default;
  explicit Table(std::vector<Module> modules) : modules_(std::move(modules)) {}
  void add(Module module);
  // The first module of the stage that takes the call (a copy: it runs outside the table's lock).
  std::optional<Module> find(Stage stage, const ToolCall& call) const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<Module> modules_;
};

// The modules of this build, one line each (tool_modules.cpp).
std::vector<Module> built_in_modules();
// The conversion tools' lines of that table (convert_file, install_program, convert_document), in
// their order: also the whole table of the conversion runner beside velora-tool.
std::vector<Module> conversion_modules();
// The process's table, made from built_in_modules() on first use.
Table& table();

// ---- texts and names ----

inline constexpr const char* kAbandonedText = "Выполнение остановлено пользователем; ожидание результата прервано";
inline constexpr const char* kBridgeUnavailableText = "Мост браузера недоступен";
std::string unknown_tool_text(std::string_view name);
// What a module threw, as the call's failure text.
std::string exception_text(const std::exception_ptr& e);

// "tool {} call={} task={}", an absent id written as "-".
std::string call_label(const ToolRequest& request);

bool is_browser_name(std::string_view name);
// The name without every leading "browser_" ("browser_browser_click" gives "click").
std::string browser_action(std::string_view name);
// `browser_session_id`, or "default" when absent.
std::string browser_session(const ToolRequest& request);
// read_pdf whose "ocr" is the JSON value true (the text "true" does not count).
bool is_ocr_read(const ToolRequest& request);

// ---- the wrapping rules: a module's answer as a ToolResponse ----
namespace wrap {

using DataOrText = std::expected<json, std::string>;

// Data gives success(data), an error text failure(text).
Routed data(DataOrText answer);
// A module that cannot fail (installed_apps, get_running_apps).
Routed data_only(json data);
// Data that may come as JSON text in the library's own form (the in-app browser's page read):
// such text goes on as it is, as `data_text`.
Routed data_or_text(std::expected<std::variant<json, velora_tools::json_text::Dumped>, std::string> answer);
// Vision, text recognition: one "image" artifact per path, in order.
Routed images(std::expected<std::pair<json, std::vector<std::string>>, std::string> answer);
// Computer control: one "image" artifact when there is a path.
Routed optional_image(std::expected<std::pair<json, std::optional<std::string>>, std::string> answer);
// The browser worker: browser_screenshot ("image") and browser_download ("file") with a
// non-empty text "path" get one artifact for it.
Routed browser(std::string_view name, DataOrText answer);
// video_render: "output" as "file", then "cover" as "image", each only when it is a text.
Routed video_render(DataOrText answer);
// video_preview: one "image" per element of "stills" whose "path" is a text.
Routed video_preview(DataOrText answer);
// convert_file: the output paths, one artifact each with convert_file::artifact_kind.
Routed converted_files(std::expected<std::pair<std::vector<std::string>, json>, std::string> answer);

struct ConvertedDocument {
  std::string path;
  std::optional<std::string> backup_id;
  json extra = nullptr;
};
// convert_document: file_change_data of the path with every key of `extra` (an object) copied
// over it; one artifact for the converted path, kind convert::artifact_kind.
Routed converted_document(std::expected<ConvertedDocument, std::string> answer);

struct ModuleArtifact {
  std::string path;
  std::string kind;
};
// The data keeps the order the module built it in (the mail answers' rows have a fixed key order).
using ArtifactAnswer = std::expected<std::pair<std::optional<ModuleArtifact>, nlohmann::ordered_json>, std::string>;
// Live Excel and Word: data with an optional artifact of the module's kind, or failure(text).
Routed with_artifact(ArtifactAnswer answer);
// A module whose refusal rejects the command itself (mail): as with_artifact, but an error text
// is a Rejection.
Routed rejecting(ArtifactAnswer answer);

}  // namespace wrap

// ---- the bridge, with its parts given (tests pass their own) ----

struct Bridge {
  const Table& table;
  // Starts one router; false when it could not be started (the command is then rejected).
  std::function<bool(std::function<void()>)> start;
};
// A thread of its own per router.
bool start_thread(std::function<void()> fn);

// `execute_tool` over the given table: an ipc::DeferredHandler.
void execute_tool_with(const Bridge& bridge, const ipc::Call& call, ipc::Responder responder);

namespace test_hooks {
// Called by route_tool between the workspace guard's check and the call's run, where a folder
// swapped for a link meets the call (none: nothing).
void set_after_check(std::function<void()> hook);
}  // namespace test_hooks

}  // namespace velora_lib::tool_router

namespace velora_lib::commands {

// The router: the table of the process; runs on the calling thread until its module returns.
tool_router::Routed route_tool(state::Registry& app, const std::string& label, const tool_router::ToolRequest& request,
                               const tool_router::CancelGuardPtr& guard);
tool_router::Routed route_tool(const tool_router::Table& table, state::Registry& app, const std::string& label,
                               const tool_router::ToolRequest& request, const tool_router::CancelGuardPtr& guard);

// The IPC command {"request": ToolRequest}: the process's table, a thread per router.
void execute_tool(const ipc::Call& call, ipc::Responder responder);

}  // namespace velora_lib::commands
