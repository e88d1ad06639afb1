#pragma once
// What velora-tool and velora-tool-app share: the command line, the answer on standard output or
// the rejection on standard error, and a call that SIGINT or SIGTERM cancels. Both programs must
// read and answer alike, since either may serve a call. Only the tools library is used here, so
// the light front stays light.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "velora_tools/cancel.hpp"
#include "velora_tools/dispatch.hpp"

namespace velora_tool_cli {

using velora_tools::dispatch::ToolRequest;
using velora_tools::dispatch::ToolResponse;

inline volatile sig_atomic_t g_stop = 0;

inline int answer(const ToolResponse& response) {
  std::cout << response.dump() << std::endl;
  return 0;
}

inline int reject(const std::string& text) {
  std::cerr << text << std::endl;
  return 1;
}

struct Input {
  std::string text;
  bool from_stdin = false;
};

// The request's text, or the exit status when the command line was answered here (usage, --names).
inline std::optional<int> read_input(int argc, char** argv, Input& input) {
  if (argc > 2 || (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
    std::cerr << "usage: velora-tool ['{\"name\":\"...\",\"args\":{...}}' | - | --names]\n";
    return 2;
  }
  if (argc == 2 && std::string(argv[1]) == "--names") {
    for (auto name : velora_tools::dispatch::known_names()) std::cout << name << '\n';
    return std::cout.flush() ? 0 : 1;
  }
  input.from_stdin = argc < 2 || std::string(argv[1]) == "-";
  if (!input.from_stdin) {
    input.text = argv[1];
  } else {
    input.text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  return std::nullopt;
}

// Runs `route(guard)`; a request with a call id is registered for cancellation, and SIGINT or
// SIGTERM cancels it, so a running command's process group is killed as a stop from the page would.
template <typename Route>
auto run_stoppable(const ToolRequest& request, const velora_tools::cancel::CancelState& cancels, Route route) {
  velora_tools::cancel::CancelGuardPtr guard;
  std::atomic<bool> finished{false};
  std::thread watcher;
  if (request.call_id) {
    guard = cancels.register_call(*request.call_id);
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    watcher = std::thread([&] {
      while (!finished.load()) {
        if (g_stop) {
          cancels.cancel(*request.call_id);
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
  return route(guard);
}

}  // namespace velora_tool_cli
