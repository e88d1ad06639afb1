#pragma once
// The body the router runners share (velora-tool-app, velora-tool-convert, and velora-tool for the
// conversion tools): read one request, route it through the program's tool router with a stop
// wired to SIGINT and SIGTERM, answer it.
// `manage` adds the states a runner's modules need beside the cancellation state.

#include <utility>

#include "cli.hpp"
#include "velora_base/process_locale.hpp"
#include "velora_lib/state.hpp"
#include "velora_lib/tool_router.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/trace.hpp"

namespace velora_tool_cli {

// Routes a request already read and answers it.
template <typename Manage>
int routed_answer(const ToolRequest& request, Manage&& manage) {
  velora_tools::trace::set_thread_label("velora-tool");
  auto& app = velora_lib::state::app();
  auto cancel_state = std::make_shared<velora_tools::cancel::CancelState>();
  app.manage(cancel_state);
  manage(app);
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
