#include "velora_lib/user_browser.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "velora_lib/ipc.hpp"

namespace velora_lib::user_browser {

namespace {

bool task_matches(const TaskId& a, const TaskId& b) { return a == b; }

bool is_pass_through(std::string_view action) {
  static constexpr std::string_view kNames[] = {"click", "hover",  "type",    "press_key", "select",  "scroll",
                                                "wait",  "back",   "forward", "reload",    "extract", "get_page"};
  return std::find(std::begin(kNames), std::end(kNames), action) != std::end(kNames);
}

std::string trimmed(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string unsupported_text(std::string_view action) {
  std::string_view hint;
  if (action == "upload") {
    hint = "Файл здесь выбирает человек: покажи ему вкладку (browser_show) и скажи, какой файл выбрать. Сайт без входа — "
           "загрузи во встроенном браузере (browser_open без where)";
  } else if (action == "download") {
    hint = "Возьми прямую ссылку через browser_extract (mode=attribute, attribute=href) и открой её через open_url — файл "
           "ляжет в «Загрузки» человека";
  } else {
    hint = "Прочитай страницу через browser_get_page или browser_extract";
  }
  return fmt::format("В браузере человека пока нельзя: browser_{}. {}", action, hint);
}

}  // namespace

// ---- the state ----

std::optional<Route> UserBrowserState::route(const std::string& chat, const TaskId& task) {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(chat);
  if (it == routes_.end() || !task_matches(it->second.task_id, task)) return std::nullopt;
  return it->second;
}

bool UserBrowserState::takes(const std::string& chat, const TaskId& task, std::string_view action, const json& args) {
  if (action == "open") {
    if (args.is_object()) {
      auto where = args.find("where");
      if (where != args.end() && where->is_string() && where->get_ref<const std::string&>() == "user") return true;
    }
    // An in-app open ends the chat's work in the user's browser.
    std::lock_guard lock(mutex_);
    routes_.erase(chat);
    return false;
  }
  return route(chat, task).has_value();
}

void UserBrowserState::opened(const std::string& chat, const TaskId& task, std::int64_t tab) {
  std::lock_guard lock(mutex_);
  auto [it, created] = routes_.try_emplace(chat);
  Route& r = it->second;
  if (!created && !task_matches(r.task_id, task)) {
    r = Route{};
  }
  r.task_id = task;
  r.target = tab;
  if (std::find(r.agent_tabs.begin(), r.agent_tabs.end(), tab) == r.agent_tabs.end()) r.agent_tabs.push_back(tab);
}

void UserBrowserState::retarget(const std::string& chat, std::int64_t tab) {
  std::lock_guard lock(mutex_);
  if (auto it = routes_.find(chat); it != routes_.end()) it->second.target = tab;
}

void UserBrowserState::forget_tabs(const std::string& chat, std::int64_t tab) {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(chat);
  if (it == routes_.end()) return;
  Route& r = it->second;
  std::erase(r.agent_tabs, tab);
  if (r.target == tab) {
    r.target = r.agent_tabs.empty() ? std::nullopt : std::optional<std::int64_t>(r.agent_tabs.back());
  }
}

std::optional<Route> UserBrowserState::remove(const std::string& chat) {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(chat);
  if (it == routes_.end()) return std::nullopt;
  Route r = std::move(it->second);
  routes_.erase(it);
  return r;
}

// ---- supporting operations ----

std::optional<std::int64_t> tab_id_of(const json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> pick_tab(const json& list, const json& args) {
  if (!list.is_object()) return std::nullopt;
  auto tabs = list.find("tabs");
  if (tabs == list.end() || !tabs->is_array()) return std::nullopt;
  auto arg = [&](const char* key) -> const json* {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
  };
  auto non_negative = [](const json* v) -> std::optional<std::uint64_t> {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
  };
  if (auto index = non_negative(arg("index"))) {
    for (const auto& tab : *tabs) {
      if (!tab.is_object()) continue;
      auto i = tab.find("index");
      if (i != tab.end() && non_negative(&*i) == index) {
        auto id = tab.find("tab_id");
        return id == tab.end() ? std::nullopt : tab_id_of(*id);
      }
    }
    return std::nullopt;
  }
  const json* contains = arg("url_contains");
  if (contains && contains->is_string()) {
    const auto& needle = contains->get_ref<const std::string&>();
    for (const auto& tab : *tabs) {
      if (!tab.is_object()) continue;
      auto url = tab.find("url");
      if (url == tab.end() || !url->is_string()) continue;
      if (url->get_ref<const std::string&>().find(needle) == std::string::npos) continue;
      auto id = tab.find("tab_id");
      return id == tab.end() ? std::nullopt : tab_id_of(*id);
    }
  }
  return std::nullopt;
}

bool is_agent_tab(const json& list, std::int64_t tab) {
  if (!list.is_object()) return false;
  auto tabs = list.find("tabs");
  if (tabs == list.end() || !tabs->is_array()) return false;
  for (const auto& t : *tabs) {
    if (!t.is_object()) continue;
    auto id = t.find("tab_id");
    auto agent = t.find("agent");
    if (id != t.end() && tab_id_of(*id) == tab && agent != t.end() && *agent == json(true)) return true;
  }
  return false;
}

json decorate(json answer) {
  if (answer.is_object()) answer["surface"] = "user";
  return answer;
}

// ---- execution ----

std::expected<json, std::string> execute(bridge::BridgeState& bridge, UserBrowserState& state, const std::string& chat,
                                         const TaskId& task, std::string_view action, const json& args) {
  const std::optional<Route> route = state.route(chat, task);
  const auto limit = action == "wait" ? state.wait_timeout : state.action_timeout;
  auto call = [&](std::string_view name, const json& arguments) { return bridge.call_with_timeout(name, arguments, limit); };
  auto decorated = [](std::expected<json, std::string> r) -> std::expected<json, std::string> {
    if (!r) return r;
    return decorate(std::move(*r));
  };
  const json no_args = json::object();
  const json& a = args.is_object() ? args : no_args;

  if (action == "open" || action == "new_tab") {
    auto url = a.find("url");
    if (url == a.end() || !url->is_string() || trimmed(url->get_ref<const std::string&>()).empty()) {
      return std::unexpected(std::string(kNeedUrlText));
    }
    json reuse = action == "open" && route && route->target ? json(*route->target) : json(nullptr);
    auto answer = call("open_agent_tab", json{{"url", *url}, {"tab_id", reuse}});
    if (!answer) return answer;
    std::optional<std::int64_t> tab;
    if (answer->is_object() && answer->contains("tab_id")) tab = tab_id_of((*answer)["tab_id"]);
    if (!tab) return std::unexpected(std::string(kUnnamedTabText));
    state.opened(chat, task, *tab);
    return decorate(std::move(*answer));
  }
  if (action == "show") {
    if (!route || !route->target) return std::unexpected(std::string(kNoTabText));
    return decorated(call("show_tab", json{{"tab_id", *route->target}}));
  }
  if (action == "list_tabs") return decorated(call("list_tabs", json::object()));
  if (action == "switch_tab") {
    auto tabs = call("list_tabs", json::object());
    if (!tabs) return tabs;
    auto tab = pick_tab(*tabs, a);
    if (!tab) return std::unexpected(std::string(kTabNotFoundText));
    state.retarget(chat, *tab);
    return decorated(call("get_page", json{{"tab_id", *tab}, {"max_elements", 40}}));
  }
  if (action == "close_tab") {
    auto tabs = call("list_tabs", json::object());
    if (!tabs) return tabs;
    std::optional<std::int64_t> tab = a.contains("index") ? pick_tab(*tabs, a) : (route ? route->target : std::nullopt);
    if (!tab) return std::unexpected(std::string(kTabNotFoundText));
    if (!is_agent_tab(*tabs, *tab)) return std::unexpected(std::string(kUserTabText));
    auto closed = call("close_tabs", json{{"tab_ids", json::array({*tab})}});
    if (!closed) return closed;
    state.forget_tabs(chat, *tab);
    return decorate(std::move(*closed));
  }
  if (action == "close") {
    auto removed = state.remove(chat);
    if (!removed) return json{{"closed", true}, {"surface", "user"}};
    return decorated(call("close_tabs", json{{"tab_ids", removed->agent_tabs}}));
  }
  if (action == "status") {
    auto status = bridge.status();
    json browser = nullptr;
    if (status.contains("extension") && status["extension"].is_object() && status["extension"].contains("browser")) {
      browser = status["extension"]["browser"];
    }
    return json{{"surface", "user"},
                {"connected", status.contains("connected") ? status["connected"] : json(nullptr)},
                {"browser", browser},
                {"tab_id", route && route->target ? json(*route->target) : json(nullptr)}};
  }
  const bool cookies = action == "get_cookies_metadata";
  if (cookies || is_pass_through(action)) {
    if (!route || !route->target) return std::unexpected(std::string(kNoTabText));
    json forwarded = args.is_object() ? args : json::object();
    forwarded["tab_id"] = *route->target;
    return decorated(call(cookies ? "cookies_metadata" : action, forwarded));
  }
  return std::unexpected(unsupported_text(action));
}

std::optional<std::int64_t> finish(bridge::BridgeState& bridge, UserBrowserState& state, const std::string& chat,
                                   const TaskId& task) {
  if (!state.route(chat, task)) return std::nullopt;
  auto removed = state.remove(chat);
  if (!removed) return std::nullopt;
  json extra = json::array();
  for (auto tab : removed->agent_tabs) {
    if (tab != removed->target) extra.push_back(tab);
  }
  if (!extra.empty()) (void)bridge.call_with_timeout("close_tabs", json{{"tab_ids", extra}}, state.action_timeout);
  return removed->target;
}

json user_browser_finish(bridge::BridgeState& bridge, UserBrowserState& state, const std::string& chat,
                         const TaskId& task) {
  auto kept = finish(bridge, state, chat, task);
  return kept ? json(*kept) : json(nullptr);
}

void register_commands(ipc::Router& router) {
  // Waits for the extension up to the action time-out, so it runs off the main thread.
  router.handle(
      "user_browser_finish",
      [](const ipc::Call& call) -> ipc::Result {
        TaskId task;
        if (call.args["taskId"].is_string()) task = call.args["taskId"].get<std::string>();
        return user_browser_finish(*call.states.get<bridge::BridgeState>(), *call.states.get<UserBrowserState>(),
                                   call.args["chatId"].get<std::string>(), task);
      },
      {ipc::needs<bridge::BridgeState>("bridge"), ipc::needs<UserBrowserState>("state")});
}

}  // namespace velora_lib::user_browser
