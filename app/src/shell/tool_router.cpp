#include "velora_lib/tool_router.hpp"

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "velora_lib/convert.hpp"
#include "velora_lib/convert_file.hpp"
#include "velora_tools/reader_worker.hpp"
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

// ---- the test hook ----

namespace {

struct AfterCheck {
  std::mutex mutex;
  std::function<void()> hook;
};

AfterCheck& after_check() {
  static AfterCheck* a = new AfterCheck();
  return *a;
}

void run_after_check() {
  std::function<void()> hook;
  {
    std::lock_guard lock(after_check().mutex);
    hook = after_check().hook;
  }
  if (hook) hook();
}

}  // namespace

void test_hooks::set_after_check(std::function<void()> hook) {
  std::lock_guard lock(after_check().mutex);
  after_check().hook = std::move(hook);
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

Routed data_or_text(std::expected<std::variant<json, velora_tools::json_text::Dumped>, std::string> answer) {
  if (!answer) return ToolResponse::failure(std::move(answer.error()));
  if (auto* text = std::get_if<velora_tools::json_text::Dumped>(&*answer)) return ToolResponse::success_text(std::move(*text));
  return ToolResponse::success(std::move(std::get<json>(*answer)));
}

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

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "внутренняя ошибка";
}

namespace {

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
  auto traced = velora_tools::trace::begin(label);
  ToolCall call{app, label, request, guard};
  // Every writer below, the shell's modules' included, sees the call's stop where it puts a file.
  velora_tools::cancel::CallScope stoppable(guard);
  try {
    velora_tools::trace::step("precheck");
    if (auto stop = velora_tools::dispatch::precheck(request, guard)) return std::move(*stop);
    // Taken here so that they outlast the dispatcher, which acts inside them all the same.
    call.held = velora_tools::workspace::take_pending(&request.args);
    run_after_check();
    if (is_browser_name(request.name)) return run_stage(table, Stage::Browser, call);
    if (is_ocr_read(request)) return run_stage(table, Stage::Ocr, call);
    velora_tools::trace::step("dispatch");
    {
      velora_tools::workspace::ConfinedScope confined(call.held);
      // The readers of files from outside answer from a worker process (reader_worker.hpp).
      if (auto answer = velora_tools::reader_worker::dispatch(request, guard)) {
        if (*answer) return std::move(**answer);
        return ToolResponse::failure(std::move(answer->error()));
      }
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

}  // namespace velora_lib::commands
