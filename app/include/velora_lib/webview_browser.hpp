#pragma once
// The in-app browser: every chat's own child web view in the main window, shared by the person
// (the browser pane beside the chat, driven by the browser_panel_* commands) and the agent (the
// browser tools in the builtin mode). Sessions and their views (only so many alive at once, each
// one a web process), the page script, where a view lives while it is not in the pane, the idle
// sweeper, the agent's actions and the pane commands.
//
// Threads: window operations happen on the main thread. Callers on other threads hand them over
// (`on_main` without waiting; the agent's evaluations and navigations wait for their answer).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "velora_lib/ipc.hpp"
#include "velora_tools/json_text.hpp"

namespace velora_lib::webview_browser {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
template <typename T>
using Result = std::expected<T, std::string>;

// ---- the page script ----

// The script as stored in the program (one file, shared with the browser extension).
std::string_view page_script_source();
// The installed text: "export function" made plain, then `window.__ra` listing the functions.
std::string page_script(std::string_view source);
std::string page_script();
// The script world the page script lives in: the page's own scripts can neither replace
// `window.__ra` nor forge its answers.
inline constexpr const char* kScriptWorld = "velora-agent";

// ---- sessions ----

enum class Placement : std::uint8_t { Hidden = 0, OffPanel = 1, InPanel = 2 };

struct Stage {
  std::optional<Clock::time_point> agent_used_at;
  Placement placement = Placement::Hidden;
  // When the person or the agent last used the view, in the order of the state's uses.
  std::uint64_t used = 0;
  // The view was closed to keep the live views within their number; the chat's next use makes it
  // again at its last address.
  bool retired = false;
};

struct LoadSignal {
  std::mutex mutex;
  bool loaded = false;
  std::uint64_t starts = 0;  // loads the view has started, so a waiter sees one that already ended
  std::condition_variable changed;
};

struct BrowserSession {
  std::shared_ptr<LoadSignal> load_signal = std::make_shared<LoadSignal>();
  std::mutex url_mutex;
  std::optional<std::string> url;
  // Whether the view's back entry is a page (guarded by url_mutex): the pane's «Назад» on the first
  // page would lead to the empty page the view began with.
  bool can_go_back = false;
  // Whether the view has an entry behind at all, and one ahead (guarded by url_mutex): a move with
  // nothing there starts no load, so nothing may wait for one.
  bool has_back = false;
  bool can_go_forward = false;
  std::mutex open_mutex;
  bool open = false;
  std::mutex stage_mutex;
  Stage stage;

  // `loaded` false without waking waiters: the next load wait lasts until a new page finished.
  void mark_loading();
  bool loaded();
  std::optional<std::string> current_url();
};

// Times the placement rule and the waits use; tests shorten them and bring their own clock.
struct Timing {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::chrono::milliseconds sweep_period{15000};
  std::chrono::seconds idle_limit{120};
  std::chrono::milliseconds eval_limit{20000};
  std::chrono::milliseconds load_limit{30000};
  // How long a click that leaves the page waits for the view to start loading the next one.
  std::chrono::milliseconds load_start_limit{2000};
  std::chrono::milliseconds scroll_pause{400};
  std::chrono::milliseconds poll{250};
};

struct PanelBounds {
  double x = 0, y = 0, width = 0, height = 0;
};

class WebviewBrowserState : public std::enable_shared_from_this<WebviewBrowserState> {
 public:
  explicit WebviewBrowserState(Timing timing = {});

  std::shared_ptr<BrowserSession> session(const std::string& key);
  std::shared_ptr<BrowserSession> existing_session(const std::string& key) const;
  void remove_session(const std::string& key);
  std::map<std::string, std::shared_ptr<BrowserSession>> sessions_copy() const;

  std::pair<double, double> panel_size_or_default() const;
  void set_panel_size(double width, double height);

  const Timing& timing() const { return timing_; }
  std::atomic<bool> sweeper_started{false};
  // Views alive at once (each one is a web process); a new one closes the least recently used
  // view that is out of the pane. Set by tests.
  std::size_t max_live_views;
  // The next stamp for `Stage::used`.
  std::uint64_t next_use() { return ++uses_; }

  // Delivers "browser-panel-state" to the pages (the record's key order kept); set by tests.
  std::function<void(const nlohmann::ordered_json&)> broadcast;
  // Brings the main window up when it is hidden or minimized (the panel's switch to it).
  std::function<void()> show_main_window;

 private:
  Timing timing_;
  std::atomic<std::uint64_t> uses_{0};
  mutable std::mutex map_mutex_;
  std::map<std::string, std::shared_ptr<BrowserSession>> sessions_;
  mutable std::mutex panel_mutex_;
  std::optional<std::pair<double, double>> panel_size_;
};

inline constexpr std::size_t kMaxLiveViews = 12;
inline constexpr double kOffPanel = -10000;
inline constexpr double kDefaultWidth = 720;
inline constexpr double kDefaultHeight = 800;

std::string view_label(std::string_view key);

// {"chatId", "exists", "open", "url", "loaded"}, in that order.
// With `with_history` (the "browser-panel-state" event), also `canGoBack`.
nlohmann::ordered_json panel_state(const WebviewBrowserState& state, const std::string& key, bool with_history = false);
void emit_panel_state(WebviewBrowserState& state, const std::string& key);
void mark_open(WebviewBrowserState& state, const std::string& key, BrowserSession& session, bool value);
bool shown_to_user(BrowserSession& session);

// Creates the chat's view or navigates it (any thread; the window work is done on the main thread).
Result<void> ensure_view(WebviewBrowserState& state, const std::string& key, const std::string& address,
                         bool allow_blank, bool agent);
// Main thread only.
Result<void> place_off_panel(WebviewBrowserState& state, const std::string& key, bool force);
// Any thread: place_off_panel (unforced) on the main thread, not waited for.
void on_main(WebviewBrowserState& state, const std::string& key);
void bring_main_forward(WebviewBrowserState& state);
void start_sweeper(WebviewBrowserState& state);

// ---- the agent's actions ----

extern std::atomic<std::uint64_t> WAIT_SEQ;

// Evaluates `expression` in the chat's view (page-script world), wrapped so a throw is `__error`.
Result<json> eval_json(WebviewBrowserState& state, const std::string& key, const std::string& expression);
Result<json> call_page(WebviewBrowserState& state, const std::string& key, std::string_view function,
                       const json& args);
void wait_ready(WebviewBrowserState& state, BrowserSession& session);
Result<json> upload_payload(const json& args);

// One browser action of the session; `agent` false for the pane's own buttons.
Result<json> run_action(WebviewBrowserState& state, const std::string& session_id, const std::string& action,
                        const json& args, bool agent);

// The agent's action as the tool router hands it on: run_action(..., true), except that a page read
// whose text the page script wrote in the JSON library's own form comes back as that very text. A
// read of thousands of elements then reaches the main page without being parsed and written again.
using AgentAnswer = std::variant<json, velora_tools::json_text::Dumped>;
Result<AgentAnswer> run_agent_action(WebviewBrowserState& state, const std::string& session_id,
                                     const std::string& action, const json& args);

// ---- the pane's commands ----

Result<void> browser_panel_create(WebviewBrowserState& state, const std::string& chat_id);
Result<void> browser_panel_open(WebviewBrowserState& state, const std::string& chat_id, const std::string& url);
Result<void> browser_panel_navigate(WebviewBrowserState& state, const std::string& chat_id,
                                    const std::string& action);
Result<void> browser_panel_show(WebviewBrowserState& state, const std::string& chat_id);
Result<void> browser_panel_set_bounds(WebviewBrowserState& state, const std::string& chat_id,
                                      const PanelBounds& bounds);
Result<void> browser_panel_hide(WebviewBrowserState& state, const std::string& chat_id);
Result<void> browser_panel_close(WebviewBrowserState& state, const std::string& chat_id);
Result<void> browser_panel_destroy(WebviewBrowserState& state, const std::string& chat_id);
// `bounds` as the page sends it: {x, y, width, height} or [x, y, width, height].
Result<PanelBounds> read_bounds(const json& bounds);

// The nine commands, on the router.
void register_commands(ipc::Router& router);

}  // namespace velora_lib::webview_browser
