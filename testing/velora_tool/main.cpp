// velora-tool-app (the runner velora-tool hands the shell's calls to, see front.cpp): reads one ToolRequest as
// none or it is "-"), runs it through the program's own tool router (the one behind execute_tool),
// and prints the ToolResponse JSON on standard output, as execute_tool answers it. A request that
// cannot be read, or a module's rejection of the command, goes to standard error with exit status
// 1. HOME decides the data root, as in the program.
//
// `velora-tool --names` prints the names the dispatcher answers, one a line, in table order.
//
// A request with a "call_id" is registered for cancellation; SIGINT or SIGTERM cancels it, so a
// running command's process group is killed as a stop from the page would.

#include "velora_lib/browser.hpp"
#include "velora_lib/webview_browser.hpp"
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cli.hpp"
#include "velora_base/process_locale.hpp"
#include "velora_lib/state.hpp"
#include "velora_lib/tool_router.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/trace.hpp"

using velora_tool_cli::answer;
using velora_tool_cli::reject;

int main(int argc, char** argv) {
  // As the program does, so an answer here is the program's answer on the same desktop.
  velora_base::process_locale::set_up();
  velora_tool_cli::Input input;
  if (auto done = velora_tool_cli::read_input(argc, argv, input)) return *done;

  auto request = velora_tool_cli::ToolRequest::parse(input.text);
  if (!request) return reject(request.error());

  velora_tools::trace::set_thread_label("velora-tool");
  auto& app = velora_lib::state::app();
  auto cancel_state = std::make_shared<velora_tools::cancel::CancelState>();
  app.manage(cancel_state);
  // The browser family routes as in the program (without a window the in-app browser says so).
  app.manage(std::make_shared<velora_lib::browser::BrowserState>());
  app.manage(std::make_shared<velora_lib::webview_browser::WebviewBrowserState>());
  auto routed = velora_tool_cli::run_stoppable(*request, *cancel_state, [&](const auto& guard) {
    return velora_lib::commands::route_tool(app, velora_lib::tool_router::call_label(*request), *request, guard);
  });
  if (!routed) return reject(routed.error().text);
  return answer(*routed);
}
