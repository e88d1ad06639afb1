#pragma once
// The agent in the user's own browser: a chat that opened a page with where="user" keeps a route
// (its target tab and the tabs the agent opened, for one task); its later browser tools go through
// the extension bridge to that tab. The agent never closes a tab it did not open, and at the end of
// the task its extra tabs are closed, the last one it worked in staying open.

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_lib/bridge.hpp"

namespace velora_lib::ipc {
class Router;
}

namespace velora_lib::user_browser {

using json = nlohmann::json;
using TaskId = std::optional<std::string>;

inline constexpr const char* kNoTabText = "Вкладка в браузере человека не открыта. Сначала browser_open с where=\"user\"";
inline constexpr const char* kNeedUrlText = "Нужен аргумент url";
inline constexpr const char* kUnnamedTabText = "Расширение не назвало вкладку";
inline constexpr const char* kTabNotFoundText = "Вкладка не найдена";
inline constexpr const char* kUserTabText = "Это вкладка человека — её я не закрываю";

struct Route {
  std::optional<std::int64_t> target;
  std::vector<std::int64_t> agent_tabs;
  TaskId task_id;
};

class UserBrowserState {
 public:
  std::optional<Route> route(const std::string& chat, const TaskId& task);
  bool takes(const std::string& chat, const TaskId& task, std::string_view action, const json& args);
  void opened(const std::string& chat, const TaskId& task, std::int64_t tab);
  void retarget(const std::string& chat, std::int64_t tab);
  void forget_tabs(const std::string& chat, std::int64_t tab);
  std::optional<Route> remove(const std::string& chat);

  // The bridge time-outs: every action, and "wait". Tests shorten them.
  std::chrono::milliseconds action_timeout{45000};
  std::chrono::milliseconds wait_timeout{60000};

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Route> routes_;
};

// A tab id read from JSON: an integer that fits a signed 64-bit number.
std::optional<std::int64_t> tab_id_of(const json& value);
std::optional<std::int64_t> pick_tab(const json& tabs, const json& args);
bool is_agent_tab(const json& tabs, std::int64_t tab);
json decorate(json answer);

std::expected<json, std::string> execute(bridge::BridgeState& bridge, UserBrowserState& state, const std::string& chat,
                                         const TaskId& task, std::string_view action, const json& args);
std::optional<std::int64_t> finish(bridge::BridgeState& bridge, UserBrowserState& state, const std::string& chat,
                                   const TaskId& task);
// The command's body: the kept tab id as a number, or null.
json user_browser_finish(bridge::BridgeState& bridge, UserBrowserState& state, const std::string& chat,
                         const TaskId& task);

// user_browser_finish.
void register_commands(ipc::Router& router);

}  // namespace velora_lib::user_browser
