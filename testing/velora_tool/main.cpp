// velora-tool: reads one ToolRequest as JSON (the first argument, or standard input when there is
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

#include "velora_base/process_locale.hpp"
#include "velora_lib/state.hpp"
#include "velora_lib/tool_router.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/trace.hpp"

namespace {

using velora_tools::dispatch::ToolRequest;
using velora_tools::dispatch::ToolResponse;

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

int answer(const ToolResponse& response) {
  std::cout << response.dump() << std::endl;
  return 0;
}

int reject(const std::string& text) {
  std::cerr << text << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does, so an answer here is the program's answer on the same desktop.
  velora_base::process_locale::set_up();
  std::string text;
  if (argc > 2 || (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
    std::cerr << "usage: velora-tool ['{\"name\":\"...\",\"args\":{...}}' | - | --names]\n";
    return 2;
  }
  if (argc == 2 && std::string(argv[1]) == "--names") {
    for (auto name : velora_tools::dispatch::known_names()) std::cout << name << '\n';
    return std::cout.flush() ? 0 : 1;
  }
  if (argc == 2 && std::string(argv[1]) != "-") {
    text = argv[1];
  } else {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }

  auto request = ToolRequest::parse(text);
  if (!request) return reject(request.error());

  velora_tools::trace::set_thread_label("velora-tool");
  auto& app = velora_lib::state::app();
  auto cancel_state = std::make_shared<velora_tools::cancel::CancelState>();
  app.manage(cancel_state);
  // The browser family routes as in the program (without a window the in-app browser says so).
  app.manage(std::make_shared<velora_lib::browser::BrowserState>());
  app.manage(std::make_shared<velora_lib::webview_browser::WebviewBrowserState>());
  const velora_tools::cancel::CancelState& cancels = *cancel_state;
  velora_tools::cancel::CancelGuardPtr guard;
  std::atomic<bool> finished{false};
  std::thread watcher;
  if (request->call_id) {
    guard = cancels.register_call(*request->call_id);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    watcher = std::thread([&] {
      while (!finished.load()) {
        if (g_stop) {
          cancels.cancel(*request->call_id);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  struct Joiner {
    std::atomic<bool>& finished;
    std::thread& watcher;
    ~Joiner() {
      finished = true;
      if (watcher.joinable()) watcher.join();
    }
  } joiner{finished, watcher};

  auto routed = velora_lib::commands::route_tool(app, velora_lib::tool_router::call_label(*request), *request, guard);
  if (!routed) return reject(routed.error().text);
  return answer(*routed);
}
