#pragma once
// The body the router runners share (velora-tool-app, velora-tool-convert, and velora-tool for the
// conversion tools): read one request, route it through the program's tool router with a stop
// wired to SIGINT and SIGTERM, answer it.
// `manage` adds the states a runner's modules need beside the cancellation state.

#include <optional>
#include <string>
#include <utility>

#include "cli.hpp"
#include "first_call.hpp"
#include "velora_base/process_locale.hpp"
#include "velora_lib/state.hpp"
#include "velora_lib/tool_router.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/trace.hpp"

namespace velora_tool_cli {

// The family of a call as the router will route it (see call_libraries); none for a name nobody
// takes.
inline std::optional<std::string> routed_family(velora_lib::state::Registry& app, const ToolRequest& request) {
  namespace router = velora_lib::tool_router;
  if (router::is_browser_name(request.name)) return "browser";
  if (request.name == "read_pdf" && request.args.is_object()) {
    auto it = request.args.find("ocr");
    if (it != request.args.end() && it->is_boolean() && it->get<bool>()) return "vision.read_pdf_ocr";
  }
  for (auto name : velora_tools::dispatch::known_names()) {
    if (name == request.name) return "";
  }
  const std::string label = router::call_label(request);
  const velora_tools::cancel::CancelGuardPtr none;
  auto module = router::table().find(router::Stage::Shell, router::ToolCall{app, label, request, none});
  if (!module) return std::nullopt;
  return std::string(module->name);
}

// Routes a request already read and answers it.
template <typename Manage>
int routed_answer(const ToolRequest& request, Manage&& manage) {
  velora_tools::trace::set_thread_label("velora-tool");
  auto& app = velora_lib::state::app();
  auto cancel_state = std::make_shared<velora_tools::cancel::CancelState>();
  app.manage(cancel_state);
  manage(app);
  if (auto family = routed_family(app, request)) {
    if (auto unloadable = load_libraries(call_libraries(request.name, *family))) {
      return answer(ToolResponse::failure(std::move(*unloadable)));
    }
  }
  auto routed = run_stoppable(request, *cancel_state, [&](const auto& guard) {
    return velora_lib::commands::route_tool(app, velora_lib::tool_router::call_label(request), request, guard);
  });
  if (!routed) return reject(routed.error().text);
  return answer(*routed);
}

template <typename Manage>
int routed_main(int argc, char** argv, Manage&& manage) {
  // As the program does, so an answer here is the program's answer on the same desktop.
  velora_base::process_locale::set_up();
  Input input;
  if (auto done = read_input(argc, argv, input)) return *done;

  auto request = ToolRequest::parse(input.text);
  if (!request) return reject(request.error());
  return routed_answer(*request, std::forward<Manage>(manage));
}

}  // namespace velora_tool_cli
