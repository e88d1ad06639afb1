#include "velora_lib/tool_router.hpp"

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "velora_lib/convert.hpp"
#include "velora_lib/convert_file.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::tool_router {

namespace trace = velora_tools::trace;
namespace dispatch = velora_tools::dispatch;
using velora_tools::cancel::CancelState;

// ---- the table ----

std::function<bool(const ToolCall&)> names(std::vector<std::string_view> exact) {
  return [exact = std::move(exact)](const ToolCall& call) {
    for (auto n : exact) {
      if (n == call.name()) return true;
    }
    return false;
  };
}

std::function<bool(const ToolCall&)> named_by(bool (*handles)(std::string_view name)) {
  return [handles](const ToolCall& call) { return handles(call.name()); };
}

void Table::add(Module module) {
  std::unique_lock lock(mutex_);
  modules_.push_back(std::move(module));
}

std::optional<Module> Table::find(Stage stage, const ToolCall& call) const {
  std::shared_lock lock(mutex_);
  for (const auto& m : modules_) {
    if (m.stage == stage && m.takes && m.takes(call)) return m;
  }
  return std::nullopt;
}

Table& table() {
  static Table* t = new Table(built_in_modules());
  return *t;
}

// ---- texts and names ----

std::string unknown_tool_text(std::string_view name) { return fmt::format("Неизвестный tool: {}", name); }

std::string call_label(const ToolRequest& request) {
  return fmt::format("tool {} call={} task={}", request.name, request.call_id.value_or("-"),
                     request.task_id.value_or("-"));
}

namespace {
constexpr std::string_view kBrowserPrefix = "browser_";
}

bool is_browser_name(std::string_view name) { return name.starts_with(kBrowserPrefix); }

std::string browser_action(std::string_view name) {
  while (name.starts_with(kBrowserPrefix)) name.remove_prefix(kBrowserPrefix.size());
  return std::string(name);
}

std::string browser_session(const ToolRequest& request) { return request.browser_session_id.value_or("default"); }

bool is_ocr_read(const ToolRequest& request) {
  if (request.name != "read_pdf" || !request.args.is_object()) return false;
  auto it = request.args.find("ocr");
  return it != request.args.end() && it->is_boolean() && it->get<bool>();
}

// ---- the wrapping rules ----

namespace wrap {

namespace {

const json* text_member(const json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? &*it : nullptr;
}

Routed artifact_answer(ArtifactAnswer answer, bool reject) {
  if (!answer) {
    if (reject) return std::unexpected(Rejection{std::move(answer.error())});
    return ToolResponse::failure(std::move(answer.error()));
  }
  auto& [artifact, data] = *answer;
  if (!artifact) return ToolResponse::success(std::move(data));
  return ToolResponse::artifact(std::move(data), dispatch::artifact(artifact->path, artifact->kind));
}

}  // namespace

Routed data(DataOrText answer) {
  if (!answer) return ToolResponse::failure(std::move(answer.error()));
  return ToolResponse::success(std::move(*answer));
}

Routed data_only(json data) { return ToolResponse::success(std::move(data)); }

Routed images(std::expected<std::pair<json, std::vector<std::string>>, std::string> answer) {
  if (!answer) return ToolResponse::failure(std::move(answer.error()));
  ToolResponse r = ToolResponse::success(std::move(answer->first));
  for (const auto& path : answer->second) r.artifacts.push_back(dispatch::artifact(path, "image"));
  return r;
}

Routed optional_image(std::expected<std::pair<json, std::optional<std::string>>, std::string> answer) {
  if (!answer) return ToolResponse::failure(std::move(answer.error()));
  if (!answer->second) return ToolResponse::success(std::move(answer->first));
  return ToolResponse::artifact(std::move(answer->first), dispatch::artifact(*answer->second, "image"));
}

Routed browser(std::string_view name, DataOrText answer) {
  if (!answer) return ToolResponse::failure(std::move(answer.error()));
  const char* kind = name == "browser_screenshot" ? "image" : name == "browser_download" ? "file" : nullptr;
  const json* path = kind ? text_member(*answer, "path") : nullptr;
  if (!path || path->get_ref<const std::string&>().empty()) return ToolResponse::success(std::move(*answer));
  auto a = dispatch::artifact(path->get_ref<const std::string&>(), kind);
  return ToolResponse::artifact(std::move(*answer), std::move(a));
}

Routed video_render(DataOrText answer) {
  if (!answer) return ToolResponse::failure(std::move(answer.error()));
  std::vector<nlohmann::ordered_json> artifacts;
  if (const json* output = text_member(*answer, "output")) {
    artifacts.push_back(dispatch::artifact(output->get_ref<const std::string&>(), "file"));
  }
  if (const json* cover = text_member(*answer, "cover")) {
    artifacts.push_back(dispatch::artifact(cover->get_ref<const std::string&>(), "image"));
  }
  ToolResponse r = ToolResponse::success(std::move(*answer));
  r.artifacts = std::move(artifacts);
  return r;
}

Routed video_preview(DataOrText answer) {
  if (!answer) return ToolResponse::failure(std::move(answer.error()));
  std::vector<nlohmann::ordered_json> artifacts;
  if (answer->is_object()) {
    auto stills = answer->find("stills");
    if (stills != answer->end() && stills->is_array()) {
      for (const auto& still : *stills) {
        if (const json* path = text_member(still, "path")) {
          artifacts.push_back(dispatch::artifact(path->get_ref<const std::string&>(), "image"));
        }
      }
    }
  }
  ToolResponse r = ToolResponse::success(std::move(*answer));
  r.artifacts = std::move(artifacts);
  return r;
}

Routed converted_files(std::expected<std::pair<std::vector<std::string>, json>, std::string> answer) {
  if (!answer) return ToolResponse::failure(std::move(answer.error()));
  ToolResponse r = ToolResponse::success(std::move(answer->second));
  for (const auto& path : answer->first) {
    r.artifacts.push_back(dispatch::artifact(path, convert_file::artifact_kind(path)));
  }
  return r;
}

Routed converted_document(std::expected<ConvertedDocument, std::string> answer) {
  if (!answer) return ToolResponse::failure(std::move(answer.error()));
  // The extra keys win over "path" and "backup_id"; the artifact keeps the converted file.
  json d = dispatch::merged(dispatch::file_change_data(answer->path, answer->backup_id), answer->extra);
  return ToolResponse::artifact(std::move(d), dispatch::artifact(answer->path, convert::artifact_kind(answer->path)));
}

Routed with_artifact(ArtifactAnswer answer) { return artifact_answer(std::move(answer), false); }

Routed rejecting(ArtifactAnswer answer) { return artifact_answer(std::move(answer), true); }

}  // namespace wrap

// ---- the router ----

namespace {

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "внутренняя ошибка";
}

// Asks the modules of one stage; none takes the call: an unknown tool. Whatever a module throws
// becomes its failure text: no exception leaves the router's thread.
Routed run_stage(const Table& table, Stage stage, const ToolCall& call) {
  try {
    auto module = table.find(stage, call);
    if (!module) return ToolResponse::failure(unknown_tool_text(call.name()));
    trace::step(std::string(module->name));
    return module->run(call);
  } catch (...) {
    return ToolResponse::failure(exception_text(std::current_exception()));
  }
}

}  // namespace

}  // namespace velora_lib::tool_router

namespace velora_lib::commands {

using namespace velora_lib::tool_router;

Routed route_tool(const Table& table, state::Registry& app, const std::string& label, const ToolRequest& request,
                  const CancelGuardPtr& guard) {
  auto traced = trace::begin(label);
  ToolCall call{app, label, request, guard};
  try {
    trace::step("precheck");
    if (auto stop = dispatch::precheck(request, guard)) return std::move(*stop);
    if (is_browser_name(request.name)) return run_stage(table, Stage::Browser, call);
    if (is_ocr_read(request)) return run_stage(table, Stage::Ocr, call);
    trace::step("dispatch");
    if (auto answer = dispatch::dispatch(request.name, request.args, guard)) {
      if (*answer) return std::move(**answer);
      return ToolResponse::failure(std::move(answer->error()));
    }
  } catch (...) {
    return ToolResponse::failure(exception_text(std::current_exception()));
  }
  return run_stage(table, Stage::Shell, call);
}

Routed route_tool(state::Registry& app, const std::string& label, const ToolRequest& request,
                  const CancelGuardPtr& guard) {
  return route_tool(tool_router::table(), app, label, request, guard);
}

void execute_tool(const ipc::Call& call, ipc::Responder responder) {
  static const Bridge bridge{tool_router::table(), start_thread};
  execute_tool_with(bridge, call, std::move(responder));
}

}  // namespace velora_lib::commands

namespace velora_lib::tool_router {

bool start_thread(std::function<void()> fn) {
  try {
    std::thread([fn = std::move(fn)] {
      trace::set_thread_label("tool-call");
      fn();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

namespace {

// One `execute_tool` call between its start and its answer. The answer comes once, from the
// router's completion or from the call's cancellation, whichever is first.
class PendingCall {
 public:
  PendingCall(ipc::Responder responder, std::string label, CancelGuardPtr guard)
      : responder_(std::move(responder)),
        label_(std::move(label)),
        guard_(std::move(guard)),
        traced_(trace::begin_detached("ipc " + label_)) {}

  // The call's cancellation: the answer at once; the router runs on and its answer is dropped.
  void cancelled() {
    auto taken = take();
    if (!taken) return;
    trace::note("ipc", label_ + " abandoned by cancel");
    taken->traced.reset();
    taken->guard.reset();
    responder_.resolve(ToolResponse::failure(kAbandonedText).to_json());
  }

  // The router's completion, on its thread. `guard` is the router's own reference: a cancel that
  // came first, even one whose signal has not arrived yet, wins.
  void routed(Routed outcome, const CancelGuardPtr& guard) {
    if (guard && guard->is_cancelled()) {
      cancelled();
      return;
    }
    auto taken = take();
    if (!taken) return;
    taken->traced.reset();
    taken->guard.reset();
    if (outcome) responder_.resolve(outcome->to_json());
    else responder_.reject(std::move(outcome.error().text));
  }

  // The router never ran or ended abnormally: the command itself fails.
  void failed(const std::string& text) {
    auto taken = take();
    if (!taken) return;
    taken->traced.reset();
    taken->guard.reset();
    responder_.reject(fmt::format("command execute_tool failed: {}", text));
  }

 private:
  struct Taken {
    std::optional<trace::Call> traced;
    CancelGuardPtr guard;
  };

  // The first caller gets the trace call and the command's guard reference; later ones nothing.
  std::optional<Taken> take() {
    std::lock_guard lock(mutex_);
    if (answered_) return std::nullopt;
    answered_ = true;
    return Taken{std::move(traced_), std::move(guard_)};
  }

  ipc::Responder responder_;
  std::string label_;
  std::mutex mutex_;
  bool answered_ = false;
  CancelGuardPtr guard_;
  std::optional<trace::Call> traced_;
};

}  // namespace

void execute_tool_with(const Bridge& bridge, const ipc::Call& call, ipc::Responder responder) {
  auto request = ToolRequest::from_json(call.args["request"]);
  if (!request) {
    responder.reject(ipc::invalid_args_text("request", call.spec.name, request.error()));
    return;
  }
  CancelGuardPtr guard;
  if (request->call_id) guard = call.states.get<CancelState>()->register_call(*request->call_id);
  std::string label = call_label(*request);
  auto pending = std::make_shared<PendingCall>(std::move(responder), label, guard);
  if (guard) {
    // Fires at once for a call cancelled before it arrived.
    std::weak_ptr<PendingCall> weak = pending;
    guard->on_cancelled([weak] {
      if (auto p = weak.lock()) p->cancelled();
    });
  }
  state::Registry& app = call.states;
  const Table& table = bridge.table;
  bool started = bridge.start([pending, &app, &table, label = std::move(label), request = std::move(*request), guard] {
    Routed outcome = ToolResponse::failure("");
    try {
      outcome = commands::route_tool(table, app, label, request, guard);
    } catch (...) {
      pending->failed(exception_text(std::current_exception()));
      return;
    }
    pending->routed(std::move(outcome), guard);
  });
  if (!started) pending->failed("no thread for the tool call");
}

}  // namespace velora_lib::tool_router
