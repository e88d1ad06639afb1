#pragma once
// The browser mode (in-app view or automation worker), its settings and commands, and the
// automation worker: Node.js running scripts/browser-worker.mjs, one JSON line per request and
// one per reply, kept between requests and replaced when it breaks or the settings change.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>

#include <nlohmann/json.hpp>

#include "velora_lib/ipc.hpp"

namespace velora_lib::browser {

using json = nlohmann::json;

enum class BrowserMode { isolated = 0, persistent = 1, builtin = 2 };
std::string_view mode_name(BrowserMode mode);

struct BrowserSettings {
  BrowserMode mode = BrowserMode::builtin;
  std::optional<std::string> cdp_url;
};
// {"mode", "cdp_url"} (other keys ignored) or [mode, cdp_url]; an unknown mode or a value of the
// wrong type is refused with the reader's text.
std::expected<BrowserSettings, std::string> read_settings(const json& value);

// One running worker.
class BrowserWorker {
 public:
  struct Options {
    std::filesystem::path node;
    std::filesystem::path script;
    BrowserMode mode = BrowserMode::builtin;
    std::optional<std::string> cdp_url;
    std::optional<std::filesystem::path> profile_dir, shots_dir;
  };
  static std::expected<std::unique_ptr<BrowserWorker>, std::string> start(const Options& options);
  ~BrowserWorker();  // the close handshake
  BrowserWorker(const BrowserWorker&) = delete;
  BrowserWorker& operator=(const BrowserWorker&) = delete;

  // One line out; an error text when the pipe refuses it.
  std::expected<void, std::string> write_line(const std::string& line);
  // The next line of standard output: a line, a read error (unexpected), nothing within `limit`
  // (nullopt), or the end of the output (Closed).
  struct Closed {};
  using Item = std::variant<std::string, Closed>;
  std::optional<std::expected<Item, std::string>> next_line(std::chrono::milliseconds limit);

  pid_t pid() const { return pid_; }
  bool broken = false;
  struct Lines;

 private:
  BrowserWorker() = default;
  pid_t pid_ = -1;
  int input_ = -1;
  std::shared_ptr<Lines> lines_;
};

struct Timing {
  std::chrono::milliseconds reply_limit{120000};
  std::chrono::milliseconds close_grace{3000};
};

class BrowserState {
 public:
  explicit BrowserState(Timing timing = {}) : timing(timing) {}
  std::mutex worker_mutex;
  std::unique_ptr<BrowserWorker> worker;
  std::mutex settings_mutex;
  BrowserSettings settings;
  std::mutex call_mutex;
  std::atomic<std::uint64_t> generation{0};
  Timing timing;
  // Where the worker script is looked for first (the resources beside the executable); tests set it.
  std::optional<std::filesystem::path> script_override;
  std::optional<std::filesystem::path> node_override;
};

BrowserMode current_mode(BrowserState& state);
// {"mode", "cdp_url", "running", "profile_dir"}, in that order.
nlohmann::ordered_json browser_status(BrowserState& state);
void browser_set_settings(BrowserState& state, BrowserSettings settings);

// A forwarded browser tool call: the reply's data or a message text.
std::expected<json, std::string> execute(BrowserState& state, const std::string& tool, const json& args);

// The worker script: scripts/browser-worker.mjs in the resources beside the executable, else (in
// development builds only) in the source tree.
std::filesystem::path worker_script(const BrowserState& state);

namespace macos_node {
// Node.js lookups, each a path to an executable regular file or nothing.
std::optional<std::filesystem::path> on_path();
std::optional<std::filesystem::path> in_usual_prefixes();
std::optional<std::filesystem::path> from_login_shell();
}  // namespace macos_node

void register_commands(ipc::Router& router);

}  // namespace velora_lib::browser
