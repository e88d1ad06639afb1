// The browser modes and the automation worker: settings, status, and the worker's exchange with
// small Node.js stand-ins that misbehave in each way a real worker can; then the real worker
// driving Debian's chromium against a loopback page.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "velora_lib/browser.hpp"
#include "velora_lib/state.hpp"
#include "velora_lib/tool_router.hpp"
#include "velora_lib/webview_browser.hpp"
#include "velora_testing/temp_home.hpp"

namespace br = velora_lib::browser;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// One reply per request, chosen by the action's name; "close" ends it.
const char* kFakeWorker = R"(
import { createInterface } from "node:readline";
const out = (v) => process.stdout.write((typeof v === "string" ? v : JSON.stringify(v)) + "\n");
createInterface({ input: process.stdin }).on("line", (line) => {
  const { action, args } = JSON.parse(line);
  switch (action) {
    case "close": process.exit(0);
    case "browser_env": return out({ ok: true, data: {
      mode: process.env.VELORA_BROWSER_MODE ?? null, cdp: process.env.VELORA_BROWSER_CDP ?? null,
      profile: process.env.VELORA_BROWSER_PROFILE ?? null, shots: process.env.VELORA_BROWSER_SHOTS ?? null,
      cwd: process.cwd(), args } });
    case "browser_pid": return out({ ok: true, data: process.pid });
    case "browser_bad": return out("this is not json");
    case "browser_empty": return out("   ");
    case "browser_exit": process.exit(3);
    case "browser_hang": return;
    case "browser_slow": return setTimeout(() => out({ ok: true, data: "slow" }), 700);
    case "browser_failed": return out({ ok: false });
    case "browser_failed_text": return out({ ok: false, error: "нет такой кнопки" });
    case "browser_ok_text": return out({ ok: "yes", data: 1 });
    case "browser_no_data": return out({ ok: true });
    case "browser_log": process.stderr.write("noise on stderr\n"); return out({ ok: true, data: "quiet" });
  }
});
)";

struct Fixture {
  velora_testing::TempHome home;
  std::shared_ptr<br::BrowserState> state;

  explicit Fixture(const char* worker = kFakeWorker, std::chrono::milliseconds reply = 120000ms) {
    br::Timing t;
    t.reply_limit = reply;
    state = std::make_shared<br::BrowserState>(t);
    auto dir = home.path() / "res" / "scripts";
    std::filesystem::create_directories(dir);
    if (worker) {
      std::ofstream(dir / "browser-worker.mjs") << worker;
      state->script_override = dir / "browser-worker.mjs";
    }
    br::browser_set_settings(*state, {br::BrowserMode::isolated, std::nullopt});
  }
  std::expected<json, std::string> call(const std::string& action, json args = json::object()) {
    return br::execute(*state, action, args);
  }
  pid_t worker_pid() {
    auto r = call("browser_pid");
    return r ? r->get<pid_t>() : -1;
  }
};

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !alive(pid);
}

TEST(Modes, StatusRightAfterStart) {
  velora_testing::TempHome home;
  br::BrowserState state;
  // Its keys in their record order, as the page reads them.
  EXPECT_EQ(br::browser_status(state).dump(),
            nlohmann::ordered_json({{"mode", "builtin"},
                                    {"cdp_url", nullptr},
                                    {"running", false},
                                    {"profile_dir", (home.path() / ".velora" / "browser-profile").string()}})
                .dump());
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".velora" / "browser-profile"));
  EXPECT_EQ(br::current_mode(state), br::BrowserMode::builtin);
}

TEST(Modes, SettingsAreReadAsObjectsOrPairs) {
  struct Case {
    json in;
    std::optional<br::BrowserMode> mode;  // nullopt: refused
    std::optional<std::string> cdp;
  };
  for (const auto& c : std::vector<Case>{
           {json::object(), br::BrowserMode::builtin, std::nullopt},
           {json{{"mode", "persistent"}, {"cdp_url", "  "}, {"other", 1}}, br::BrowserMode::persistent, "  "},
           {json{{"mode", "isolated"}, {"cdp_url", nullptr}}, br::BrowserMode::isolated, std::nullopt},
           {json::array({"persistent", "http://127.0.0.1:9222"}), br::BrowserMode::persistent, "http://127.0.0.1:9222"},
           {json::array(), br::BrowserMode::builtin, std::nullopt},
           {json{{"mode", "chrome"}}, std::nullopt, std::nullopt},
           {json{{"mode", 2}}, std::nullopt, std::nullopt},
           {json{{"cdp_url", 5}}, std::nullopt, std::nullopt},
           {json::array({"isolated", nullptr, 1}), std::nullopt, std::nullopt},
           {json("builtin"), std::nullopt, std::nullopt},
       }) {
    auto r = br::read_settings(c.in);
    ASSERT_EQ(r.has_value(), c.mode.has_value()) << c.in.dump();
    if (!r) continue;
    EXPECT_EQ(r->mode, *c.mode) << c.in.dump();
    EXPECT_EQ(r->cdp_url, c.cdp) << c.in.dump();
  }
  EXPECT_EQ(br::read_settings(json{{"mode", "chrome"}}).error(),
            "unknown variant `chrome`, expected one of `isolated`, `persistent`, `builtin`");
}

TEST(Worker, EachFaultHasItsTextAndOnlyBreakingOnesReplaceTheWorker) {
  // Only the hanging call runs under the short reply limit: counted from a request to a worker that
  // is still starting, it would also time out the start of Node.js on a busy machine.
  Fixture f;
  struct Case {
    std::string action;
    std::string error;  // empty: success
    bool replaced;      // the next request runs in a new process
  };
  for (const auto& c : std::vector<Case>{
           {"browser_failed", "Ошибка Playwright", false},
           {"browser_failed_text", "нет такой кнопки", false},
           {"browser_ok_text", "Ошибка Playwright", false},
           {"browser_no_data", "", false},
           {"browser_log", "", false},
           {"browser_bad", "Некорректный ответ Playwright worker: ", false},
           {"browser_empty", "Playwright worker вернул пустой ответ", true},
           {"browser_exit", "Playwright worker завершился без ответа", true},
           {"browser_hang",
            "Браузер не ответил за 1 с на browser_hang. Браузер будет перезапущен — повтори действие или используй "
            "другой подход.",
            true},
       }) {
    SCOPED_TRACE(c.action);
    pid_t before = f.worker_pid();
    ASSERT_GT(before, 0);
    if (c.action == "browser_hang") f.state->timing.reply_limit = 1000ms;
    auto r = f.call(c.action);
    f.state->timing.reply_limit = 120000ms;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    }
    pid_t after = f.worker_pid();
    EXPECT_EQ(after != before, c.replaced);
    if (c.replaced) {
      EXPECT_FALSE(alive(before));
    }
  }
  auto nothing = f.call("browser_no_data");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, nullptr);
}

TEST(Worker, OneProcessServesRequestsWithItsSettingsInTheEnvironment) {
  Fixture f;
  setenv("VELORA_BROWSER_CDP", "ws://from-the-program", 1);
  br::browser_set_settings(*f.state, {br::BrowserMode::persistent, "   "});
  auto env = f.call("browser_env", json{{"k", "в"}});
  unsetenv("VELORA_BROWSER_CDP");
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ((*env)["mode"], "persistent");
  EXPECT_EQ((*env)["cdp"], nullptr);  // a blank endpoint is none, whatever the program had
  EXPECT_EQ((*env)["profile"], (f.home.path() / ".velora" / "browser-profile").string());
  EXPECT_EQ((*env)["shots"], (f.home.path() / ".velora" / "screenshots").string());
  EXPECT_EQ((*env)["cwd"], (f.home.path() / "res").string());
  EXPECT_EQ((*env)["args"], (json{{"k", "в"}}));
  EXPECT_EQ(f.worker_pid(), f.worker_pid());
  EXPECT_EQ(br::browser_status(*f.state)["running"], true);

  br::browser_set_settings(*f.state, {br::BrowserMode::isolated, " http://127.0.0.1:9 "});
  env = f.call("browser_env");
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["mode"], "isolated");
  EXPECT_EQ((*env)["cdp"], "http://127.0.0.1:9");
}

// Each tool call runs on a thread of its own that ends with the call; the worker must outlive it.
TEST(Worker, CallsFromThreadsThatEndServeOneWorker) {
  Fixture f;
  std::vector<pid_t> pids;
  for (int i = 0; i < 4; ++i) {
    std::thread([&] { pids.push_back(f.worker_pid()); }).join();
    std::this_thread::sleep_for(100ms);  // room for a signal sent when the thread ended
  }
  ASSERT_GT(pids[0], 0);
  EXPECT_EQ(pids, std::vector<pid_t>(4, pids[0]));
  EXPECT_TRUE(alive(pids[0]));
}

TEST(Worker, ASettingsChangeEndsTheKeptWorkerButNotARequestInFlight) {
  Fixture f;
  pid_t first = f.worker_pid();
  ASSERT_GT(first, 0);
  // The kept worker goes within the close grace.
  br::browser_set_settings(*f.state, {br::BrowserMode::persistent, std::nullopt});
  EXPECT_TRUE(gone_within(first, 3000ms));

  pid_t second = f.worker_pid();
  auto slow = std::async(std::launch::async, [&] { return f.call("browser_slow"); });
  // While the request runs the slot is empty, yet the worker counts as running.
  for (int i = 0; i < 100 && f.state->call_mutex.try_lock() && (f.state->call_mutex.unlock(), true); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(br::browser_status(*f.state)["running"], true);
  br::browser_set_settings(*f.state, {br::BrowserMode::isolated, std::nullopt});
  auto answer = slow.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "slow");
  EXPECT_TRUE(gone_within(second, 3000ms));
  EXPECT_EQ(br::browser_status(*f.state)["running"], false);
}

TEST(Routing, TheModeChoosesTheInAppViewOrTheWorker) {
  Fixture f;
  velora_lib::state::Registry app;
  app.manage(f.state);
  app.manage(std::make_shared<velora_lib::webview_browser::WebviewBrowserState>());
  auto route = [&](const std::string& name) {
    auto request = velora_tools::dispatch::ToolRequest::parse(json{{"name", name}, {"args", json::object()}}.dump());
    auto routed = velora_lib::commands::route_tool(app, "test", *request, nullptr);
    return routed ? routed->to_json().dump() : routed.error().text;
  };
  // Builtin after start: the in-app view, which has no page yet (and no window here).
  br::browser_set_settings(*f.state, {br::BrowserMode::builtin, std::nullopt});
  EXPECT_EQ(route("browser_click"),
            R"({"ok":false,"error":"Браузер ещё не открыт. Сначала вызови browser_open"})");
  // A worker mode: the whole tool name reaches the worker.
  br::browser_set_settings(*f.state, {br::BrowserMode::persistent, std::nullopt});
  EXPECT_EQ(route("browser_no_data"), R"({"ok":true,"data":null})");
  EXPECT_EQ(route("browser_failed_text"), R"({"ok":false,"error":"нет такой кнопки"})");
  // A bad mode changes nothing.
  EXPECT_FALSE(br::read_settings(json{{"mode", "chrome"}}));
  EXPECT_EQ(br::current_mode(*f.state), br::BrowserMode::persistent);
}

TEST(Worker, AMissingScriptOrNodeIsNamed) {
  Fixture f(nullptr);
  f.state->script_override = f.home.path() / "nowhere" / "browser-worker.mjs";
  auto r = f.call("browser_open");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Playwright worker не найден: " + f.state->script_override->string());

  Fixture g;
  g.state->node_override = g.home.path() / "no-node";
  r = g.call("browser_open");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Не удалось запустить Node.js для Playwright (" + g.state->node_override->string() + "): ", 0),
            0u);
}

TEST(NodeLookup, FindsExecutablesOnly) {
  velora_testing::TempHome home;
  auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "node") << "#!/bin/sh\n";
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", bin.c_str(), 1);
  EXPECT_FALSE(br::macos_node::on_path());  // not executable
  std::filesystem::permissions(bin / "node", std::filesystem::perms::owner_all);
  EXPECT_EQ(br::macos_node::on_path(), bin / "node");
  setenv("PATH", old.c_str(), 1);
  // A login shell that names an executable node.
  std::ofstream(bin / "fake-shell") << "#!/bin/sh\necho greeting\necho " << (bin / "node").string() << "\n";
  std::filesystem::permissions(bin / "fake-shell", std::filesystem::perms::owner_all);
  setenv("SHELL", (bin / "fake-shell").c_str(), 1);
  EXPECT_EQ(br::macos_node::from_login_shell(), bin / "node");
  setenv("SHELL", (bin / "missing-shell").c_str(), 1);
  EXPECT_FALSE(br::macos_node::from_login_shell());
  unsetenv("SHELL");
}

// ---- the real worker ----

std::filesystem::path real_worker() { return std::filesystem::path(VELORA_SOURCE_DIR) / "scripts" / "browser-worker.mjs"; }

bool real_worker_usable() {
  return std::filesystem::exists("/usr/bin/chromium") &&
         std::filesystem::exists(std::filesystem::path(VELORA_SOURCE_DIR) / "scripts" / "node_modules" / "playwright-core");
}

class Page {
 public:
  Page() {
    srv_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><title>W</title><button id="b" onclick="document.title='clicked'">Жми</button>)",
                      "text/html; charset=utf-8");
    });
    // Every field's value is mirrored into #out, so one extract shows where the text went.
    srv_.Get("/form", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"HTML(<!doctype html><title>F</title><form onsubmit="event.preventDefault()">
        <label for="fio">ФИО</label><input id="fio"><label>Электронная почта <input id="mail" type="email"></label>
        <input id="phone" data-testid="phone-field"><input id="zip" placeholder="Индекс"><button>Отправить</button></form>
        <pre id="out">{}</pre><script>document.addEventListener('input', () => { document.getElementById('out').textContent =
        JSON.stringify(Object.fromEntries([...document.querySelectorAll('input')].map((i) => [i.id, i.value]))); });</script>)HTML",
                      "text/html; charset=utf-8");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~Page() {
    srv_.stop();
    thread_.join();
  }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

TEST(RealWorker, PersistentOpensClicksAndSavesAScreenshot) {
  if (!real_worker_usable()) GTEST_SKIP() << "chromium or playwright-core not installed (scripts/bootstrap)";
  unsetenv("DISPLAY");
  Fixture f(nullptr);
  f.state->script_override = real_worker();
  Page page;
  br::browser_set_settings(*f.state, {br::BrowserMode::persistent, std::nullopt});
  auto opened = f.call("browser_open", json{{"url", page.url()}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["title"], "W");
  auto clicked = f.call("browser_click", json{{"text", "Жми"}});
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_EQ((*clicked)["page"]["title"], "clicked");
  auto shot = f.call("browser_screenshot");
  ASSERT_TRUE(shot) << shot.error();
  std::filesystem::path path = (*shot)["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), f.home.path() / ".velora" / "screenshots");
  EXPECT_GT(std::filesystem::file_size(path), 1000u);
  EXPECT_FALSE(std::filesystem::is_empty(f.home.path() / ".velora" / "browser-profile"));
  br::browser_set_settings(*f.state, {br::BrowserMode::builtin, std::nullopt});
}

TEST(RealWorker, IsolatedLeavesNoProfileState) {
  if (!real_worker_usable()) GTEST_SKIP() << "chromium or playwright-core not installed (scripts/bootstrap)";
  unsetenv("DISPLAY");
  Fixture f(nullptr);
  f.state->script_override = real_worker();
  Page page;
  auto opened = f.call("browser_open", json{{"url", page.url()}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["title"], "W");
  EXPECT_TRUE(std::filesystem::is_empty(f.home.path() / ".velora" / "browser-profile"));
  br::browser_set_settings(*f.state, {br::BrowserMode::builtin, std::nullopt});
}

// With a display set the worker still runs its browser without a window (a display that does not
// exist makes a windowed browser fail to start); the text goes into the field the locator names,
// or nowhere.
TEST(RealWorker, TypesByEveryLocatorWithoutAWindow) {
  if (!real_worker_usable()) GTEST_SKIP() << "chromium or playwright-core not installed (scripts/bootstrap)";
  setenv("DISPLAY", ":7913", 1);
  Fixture f(nullptr);
  f.state->script_override = real_worker();
  Page page;
  struct Case {
    json where;
    const char* field;  // nullptr: refused, nothing typed
  };
  for (const auto& c : std::vector<Case>{
           {{{"label", "почта"}}, "mail"},
           {{{"role", "textbox"}, {"name", "Электронная"}}, "mail"},
           {{{"test_id", "phone-field"}}, "phone"},
           {{{"placeholder", "Индекс"}}, "zip"},
           {{{"selector", "#fio"}}, "fio"},
           {{{"label", "Паспорт"}}, nullptr},
           {{{"name", "почта"}}, nullptr},
           {{{"label", "почта"}, {"frame_url", "https://elsewhere.example/"}}, nullptr},
       }) {
    SCOPED_TRACE(c.where.dump());
    auto opened = f.call("browser_open", json{{"url", page.url("form")}});
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(f.call("browser_click", json{{"selector", "#fio"}}));  // the focus is elsewhere
    json args = c.where;
    args["text"] = "значение";
    auto typed = f.call("browser_type", args);
    EXPECT_EQ(typed.has_value(), c.field != nullptr) << (typed ? typed->dump() : typed.error());
    if (!typed) {
      EXPECT_NE(typed.error().find("ничего не напечатано"), std::string::npos) << typed.error();
    }
    auto out = f.call("browser_extract", json{{"selector", "#out"}});
    ASSERT_TRUE(out) << out.error();
    json values = json::parse((*out)["values"][0].get<std::string>());
    for (const char* id : {"fio", "mail", "phone", "zip"}) {
      const bool here = c.field && std::string(c.field) == id;
      EXPECT_EQ(values.value(id, std::string()), here ? "значение" : "") << id;
    }
  }
  unsetenv("DISPLAY");
  br::browser_set_settings(*f.state, {br::BrowserMode::builtin, std::nullopt});
}

}  // namespace
