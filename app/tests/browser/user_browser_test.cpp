// The agent in the user's own browser, against a scripted fake extension behind the real bridge
// socket: it records every action and its arguments, and answers as the script says.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "bridge_peer.hpp"
#include "velora_lib/bridge.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_lib/state.hpp"
#include "velora_lib/tool_router.hpp"
#include "velora_lib/user_browser.hpp"
#include "velora_testing/temp_home.hpp"

namespace br = velora_lib::bridge;
namespace ub = velora_lib::user_browser;
using bridge_testing::eventually;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Sent {
  std::string action;
  json args;
  bool operator==(const Sent&) const = default;
};

void PrintTo(const Sent& s, std::ostream* os) { *os << s.action << " " << s.args.dump(); }

class FakeExtension {
 public:
  explicit FakeExtension(const std::filesystem::path& socket) : peer_(socket) {
    peer_.send_line(R"({"event":"hello","browser":"firefox"})");
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeExtension() {
    stop_ = true;
    thread_.join();
  }

  // Tabs for list_tabs; next id for a new agent tab; actions that get no answer; raw answers.
  json tabs = json::array();
  std::int64_t next_tab = 100;
  std::set<std::string> silent;
  std::map<std::string, json> replies;  // action → the whole reply without its id

  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }
  std::mutex script;  // held by a test while it changes the script

 private:
  void serve() {
    while (!stop_) {
      auto line = peer_.read_line(50ms);
      if (!line) continue;
      json req = json::parse(*line);
      std::string action = req["action"];
      {
        std::lock_guard lock(mutex_);
        sent_.push_back({action, req["args"]});
      }
      std::lock_guard lock(script);
      if (silent.count(action)) continue;
      json reply;
      if (auto it = replies.find(action); it != replies.end()) {
        reply = it->second;
      } else if (action == "open_agent_tab") {
        json reuse = req["args"]["tab_id"];
        reply = {{"ok", true}, {"data", {{"tab_id", reuse.is_null() ? json(next_tab++) : reuse}, {"url", req["args"]["url"]}}}};
      } else if (action == "list_tabs") {
        reply = {{"ok", true}, {"data", {{"tabs", tabs}}}};
      } else {
        reply = {{"ok", true}, {"data", {{"done", action}}}};
      }
      reply["id"] = req["id"];
      peer_.send_line(reply.dump());
    }
  }

  bridge_testing::Peer peer_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Sent> sent_;
};

struct Stand {
  velora_testing::TempHome home;
  std::shared_ptr<br::BridgeState> bridge = br::BridgeState::create();
  std::shared_ptr<ub::UserBrowserState> routes = std::make_shared<ub::UserBrowserState>();
  std::unique_ptr<FakeExtension> ext;
  Stand() {
    bridge->start();
    ext = std::make_unique<FakeExtension>(home.data_root() / "bridge" / "bridge.sock");
    EXPECT_TRUE(eventually([&] { return bridge->status()["extension"].is_object(); }));
  }
  std::expected<json, std::string> run(std::string_view action, json args = json::object(), const std::string& chat = "c",
                                       const ub::TaskId& task = "t") {
    return ub::execute(*bridge, *routes, chat, task, action, args);
  }
  ub::Route route(const std::string& chat = "c", const ub::TaskId& task = "t") {
    auto r = routes->route(chat, task);
    EXPECT_TRUE(r);
    return r.value_or(ub::Route{});
  }
};

json tab(std::int64_t id, int index, std::string url, bool agent) {
  return {{"tab_id", id}, {"index", index}, {"url", url}, {"title", url}, {"active", false}, {"agent", agent}};
}

TEST(UserBrowser, OpenAndNewTabReuseTheAgentsTab) {
  Stand s;
  json args = {{"url", " https://example.org/ "}, {"where", "user"}, {"show", true}};
  EXPECT_TRUE(s.routes->takes("c", "t", "open", args));
  auto first = s.run("open", args);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, json({{"tab_id", 100}, {"url", " https://example.org/ "}, {"surface", "user"}}));
  EXPECT_EQ(s.route().target, 100);
  EXPECT_EQ(s.route().agent_tabs, std::vector<std::int64_t>{100});

  ASSERT_TRUE(s.run("open", {{"url", "https://a/"}, {"where", "user"}}));
  ASSERT_TRUE(s.run("new_tab", {{"url", "https://b/"}}));
  EXPECT_EQ(s.ext->sent(), (std::vector<Sent>{
                               {"open_agent_tab", {{"tab_id", nullptr}, {"url", " https://example.org/ "}}},
                               {"open_agent_tab", {{"tab_id", 100}, {"url", "https://a/"}}},
                               {"open_agent_tab", {{"tab_id", nullptr}, {"url", "https://b/"}}},
                           }));
  EXPECT_EQ(s.route().target, 101);
  EXPECT_EQ(s.route().agent_tabs, (std::vector<std::int64_t>{100, 101}));
}

TEST(UserBrowser, TaskMatching) {
  Stand s;
  ASSERT_TRUE(s.run("open", {{"url", "https://a/"}, {"where", "user"}}));
  EXPECT_TRUE(s.routes->takes("c", "t", "click", json::object()));
  EXPECT_FALSE(s.routes->takes("c", "other", "click", json::object()));
  EXPECT_FALSE(s.routes->takes("c", std::nullopt, "click", json::object()));
  EXPECT_FALSE(s.routes->takes("d", "t", "click", json::object()));
  // Another task's open in the user's browser starts the route again for that task.
  ASSERT_TRUE(s.run("open", {{"url", "https://b/"}, {"where", "user"}}, "c", "t2"));
  EXPECT_EQ(s.ext->sent().back(), (Sent{"open_agent_tab", {{"tab_id", nullptr}, {"url", "https://b/"}}}));
  EXPECT_EQ(s.route("c", "t2").agent_tabs, std::vector<std::int64_t>{101});
  EXPECT_FALSE(s.routes->takes("c", "t", "click", json::object()));
  // Absent task ids match each other.
  ASSERT_TRUE(s.run("open", {{"url", "https://n/"}, {"where", "user"}}, "n", std::nullopt));
  EXPECT_TRUE(s.routes->takes("n", std::nullopt, "get_page", json::object()));
  // An in-app open ends the chat's route, whatever its task; "where" must be exactly "user".
  EXPECT_FALSE(s.routes->takes("c", "zzz", "open", {{"url", "https://x/"}, {"where", "User"}}));
  EXPECT_FALSE(s.routes->route("c", "t2"));
  EXPECT_FALSE(s.routes->takes("c", "t2", "click", json::object()));
}

TEST(UserBrowser, SwitchAndCloseTabsNeverClosingTheUsers) {
  Stand s;
  ASSERT_TRUE(s.run("open", {{"url", "https://a/"}, {"where", "user"}}));  // 100
  ASSERT_TRUE(s.run("new_tab", {{"url", "https://b/"}}));                  // 101
  {
    std::lock_guard lock(s.ext->script);
    s.ext->tabs = json::array({tab(7, 0, "https://mail.example/inbox", false), tab(100, 1, "https://a/", true),
                               tab(101, 2, "https://b/page", true)});
  }
  s.ext->clear();
  auto switched = s.run("switch_tab", {{"url_contains", "a/"}, {"tab_id", 101}});
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ((*switched)["surface"], "user");
  EXPECT_EQ(s.ext->sent(), (std::vector<Sent>{{"list_tabs", json::object()},
                                             {"get_page", {{"max_elements", 40}, {"tab_id", 100}}}}));
  EXPECT_EQ(s.route().target, 100);
  auto missing = s.run("switch_tab", {{"url_contains", "nowhere"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Вкладка не найдена");

  s.ext->clear();
  auto users = s.run("close_tab", {{"index", 0}});
  ASSERT_FALSE(users);
  EXPECT_EQ(users.error(), "Это вкладка человека — её я не закрываю");
  EXPECT_EQ(s.ext->sent(), (std::vector<Sent>{{"list_tabs", json::object()}}));

  // Without an index the target goes; the last remaining agent tab becomes the target.
  s.ext->clear();
  auto closed = s.run("close_tab");
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(s.ext->sent().back(), (Sent{"close_tabs", {{"tab_ids", {100}}}}));
  EXPECT_EQ(s.route().target, 101);
  EXPECT_EQ(s.route().agent_tabs, std::vector<std::int64_t>{101});
  ASSERT_TRUE(s.run("close_tab", {{"index", 2}}));
  EXPECT_EQ(s.route().target, std::nullopt);
  EXPECT_TRUE(s.route().agent_tabs.empty());
}

TEST(UserBrowser, CloseFinishAndStatus) {
  Stand s;
  ASSERT_TRUE(s.run("new_tab", {{"url", "https://1/"}}));  // 100
  // new_tab without a route starts one too.
  ASSERT_TRUE(s.run("new_tab", {{"url", "https://2/"}}));  // 101
  ASSERT_TRUE(s.run("new_tab", {{"url", "https://3/"}}));  // 102
  {
    std::lock_guard lock(s.ext->script);
    s.ext->tabs = json::array({tab(100, 0, "https://1/", true), tab(101, 1, "https://2/", true), tab(102, 2, "https://3/", true)});
  }
  ASSERT_TRUE(s.run("switch_tab", {{"index", 1}}));
  EXPECT_EQ(s.run("status").value(),
            json({{"surface", "user"}, {"connected", true}, {"browser", "firefox"}, {"tab_id", 101}}));

  s.ext->clear();
  EXPECT_EQ(ub::user_browser_finish(*s.bridge, *s.routes, "c", "other"), json(nullptr));
  EXPECT_TRUE(s.ext->sent().empty());
  EXPECT_EQ(ub::user_browser_finish(*s.bridge, *s.routes, "c", "t"), json(101));
  EXPECT_EQ(s.ext->sent(), (std::vector<Sent>{{"close_tabs", {{"tab_ids", {100, 102}}}}}));
  EXPECT_FALSE(s.routes->route("c", "t"));
  EXPECT_EQ(s.run("status").value()["tab_id"], nullptr);

  // close: every agent tab, the target included; without a route nothing is sent.
  ASSERT_TRUE(s.run("open", {{"url", "https://x/"}, {"where", "user"}}));
  ASSERT_TRUE(s.run("new_tab", {{"url", "https://y/"}}));
  s.ext->clear();
  ASSERT_TRUE(s.run("close"));
  EXPECT_EQ(s.ext->sent(), (std::vector<Sent>{{"close_tabs", {{"tab_ids", {103, 104}}}}}));
  s.ext->clear();
  EXPECT_EQ(s.run("close").value(), json({{"closed", true}, {"surface", "user"}}));
  EXPECT_TRUE(s.ext->sent().empty());
}

TEST(UserBrowser, PassThroughActionsGoToTheTarget) {
  Stand s;
  auto none = s.run("click", {{"ref", 3}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Вкладка в браузере человека не открыта. Сначала browser_open с where=\"user\"");
  EXPECT_EQ(s.run("show").error(), none.error());
  EXPECT_TRUE(s.ext->sent().empty());

  ASSERT_TRUE(s.run("open", {{"url", "https://a/"}, {"where", "user"}}));
  s.ext->clear();
  for (const char* action : {"click", "hover", "type", "press_key", "select", "scroll", "wait", "back", "forward", "reload",
                             "extract", "get_page"}) {
    auto r = s.run(action, {{"ref", 3}, {"tab_id", 999}});
    ASSERT_TRUE(r) << action << ": " << r.error();
    EXPECT_EQ(*r, json({{"done", action}, {"surface", "user"}}));
    EXPECT_EQ(s.ext->sent().back(), (Sent{action, {{"ref", 3}, {"tab_id", 100}}}));
  }
  ASSERT_TRUE(s.run("get_cookies_metadata", {{"domain", "example.org"}}));
  EXPECT_EQ(s.ext->sent().back(), (Sent{"cookies_metadata", {{"domain", "example.org"}, {"tab_id", 100}}}));
  ASSERT_TRUE(s.run("scroll", "down"));
  EXPECT_EQ(s.ext->sent().back(), (Sent{"scroll", {{"tab_id", 100}}}));
  ASSERT_TRUE(s.run("show"));
  EXPECT_EQ(s.ext->sent().back(), (Sent{"show_tab", {{"tab_id", 100}}}));
  ASSERT_TRUE(s.run("list_tabs"));
  EXPECT_EQ(s.ext->sent().back(), (Sent{"list_tabs", json::object()}));
}

TEST(UserBrowser, UnsupportedActionsHint) {
  Stand s;
  ASSERT_TRUE(s.run("open", {{"url", "https://a/"}, {"where", "user"}}));
  s.ext->clear();
  const std::pair<const char*, const char*> cases[] = {
      {"upload",
       "В браузере человека пока нельзя: browser_upload. Файл здесь выбирает человек: покажи ему вкладку (browser_show) и "
       "скажи, какой файл выбрать. Сайт без входа — загрузи во встроенном браузере (browser_open без where)"},
      {"download",
       "В браузере человека пока нельзя: browser_download. Возьми прямую ссылку через browser_extract (mode=attribute, "
       "attribute=href) и открой её через open_url — файл ляжет в «Загрузки» человека"},
      {"screenshot",
       "В браузере человека пока нельзя: browser_screenshot. Прочитай страницу через browser_get_page или browser_extract"},
      {"get_network_summary",
       "В браузере человека пока нельзя: browser_get_network_summary. Прочитай страницу через browser_get_page или "
       "browser_extract"},
  };
  for (const auto& [action, text] : cases) EXPECT_EQ(s.run(action).error(), text);
  EXPECT_TRUE(s.ext->sent().empty());
}

TEST(UserBrowser, BadAnswersAndArguments) {
  Stand s;
  for (json args : {json{{"where", "user"}}, json{{"url", "   "}, {"where", "user"}}, json{{"url", 5}}, json("text")}) {
    EXPECT_EQ(s.run("open", args).error(), "Нужен аргумент url") << args.dump();
  }
  EXPECT_TRUE(s.ext->sent().empty());
  for (json answer : {json{{"tab_id", "7"}}, json{{"tab_id", 1.5}}, json::parse(R"({"tab_id":18446744073709551615})"),
                      json::parse(R"({"tab_id":99999999999999999999999})"), json("tab"), json(nullptr)}) {
    {
      std::lock_guard lock(s.ext->script);
      s.ext->replies["open_agent_tab"] = {{"ok", true}, {"data", answer}};
    }
    EXPECT_EQ(s.run("open", {{"url", "https://a/"}, {"where", "user"}}).error(), "Расширение не назвало вкладку")
        << answer.dump();
    EXPECT_FALSE(s.routes->route("c", "t"));
  }
  {
    std::lock_guard lock(s.ext->script);
    s.ext->replies.clear();
    s.ext->replies["close_tabs"] = {{"ok", false}, {"error", "вкладка уже закрыта"}};
  }
  ASSERT_TRUE(s.run("open", {{"url", "https://a/"}, {"where", "user"}}));
  // Tab lists of the wrong shape, and ids beyond 64 bits, find nothing.
  for (json tabs : {json("none"), json::array({json::parse(R"({"tab_id":99999999999999999999,"index":0,"url":"u","agent":true})")}),
                    json::array({json{{"tab_id", 100}, {"index", -1}, {"url", 3}, {"agent", true}}})}) {
    {
      std::lock_guard lock(s.ext->script);
      s.ext->tabs = tabs;
    }
    EXPECT_EQ(s.run("switch_tab", {{"index", 0}}).error(), "Вкладка не найдена") << tabs.dump();
    EXPECT_EQ(s.run("switch_tab", {{"url_contains", "u"}}).error(), "Вкладка не найдена") << tabs.dump();
  }
  // The extension's own error passes unchanged and the route stays.
  {
    std::lock_guard lock(s.ext->script);
    s.ext->tabs = json::array({tab(100, 0, "https://a/", true)});
  }
  EXPECT_EQ(s.run("close_tab").error(), "вкладка уже закрыта");
  EXPECT_EQ(s.route().agent_tabs, std::vector<std::int64_t>{100});
}

TEST(UserBrowser, ActionAndWaitLimits) {
  Stand s;
  EXPECT_EQ(ub::UserBrowserState{}.action_timeout, 45s);
  EXPECT_EQ(ub::UserBrowserState{}.wait_timeout, 60s);
  ASSERT_TRUE(s.run("open", {{"url", "https://a/"}, {"where", "user"}}));
  s.routes->action_timeout = 1000ms;
  s.routes->wait_timeout = 2000ms;
  {
    std::lock_guard lock(s.ext->script);
    s.ext->silent = {"click", "wait"};
  }
  EXPECT_EQ(s.run("click").error(), "Браузер не ответил за 1 секунду");
  EXPECT_EQ(s.run("wait").error(), "Браузер не ответил за 2 секунды");
}

// The router's lines: the user's browser goes first in the browser stage; connect_browser answers
// from the bridge's status.
TEST(UserBrowser, ThroughTheToolRouter) {
  Stand s;
  velora_lib::state::Registry app;
  app.manage(s.bridge);
  app.manage(s.routes);
  auto route = [&](std::string name, json args) {
    velora_lib::tool_router::ToolRequest req;
    req.name = std::move(name);
    req.args = std::move(args);
    req.task_id = "t";
    req.browser_session_id = "chat-1";
    return velora_lib::commands::route_tool(app, "test", req, {});
  };
  auto opened = route("browser_open", {{"url", "https://a/"}, {"where", "user"}});
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->ok) << opened->error.value_or("");
  EXPECT_EQ((*opened->data)["surface"], "user");
  auto clicked = route("browser_click", {{"ref", 1}});
  ASSERT_TRUE(clicked);
  EXPECT_EQ(*clicked->data, json({{"done", "click"}, {"surface", "user"}}));
  EXPECT_EQ(s.ext->sent().back(), (Sent{"click", {{"ref", 1}, {"tab_id", 100}}}));
  auto connected = route("connect_browser", json::object());
  ASSERT_TRUE(connected);
  EXPECT_EQ(*connected->data, json({{"browser", "firefox"}, {"connected", true}}));

  velora_lib::state::Registry bare;
  velora_lib::tool_router::ToolRequest req;
  req.name = "connect_browser";
  req.args = json::object();
  auto unavailable = velora_lib::commands::route_tool(bare, "test", req, {});
  ASSERT_TRUE(unavailable);
  EXPECT_FALSE(unavailable->ok);
  EXPECT_EQ(unavailable->error, "Мост браузера недоступен");
}

}  // namespace
