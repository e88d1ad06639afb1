// The in-app browser in real WebKitGTK views under Xvfb: a "main" window of the shell with its
// child views, fixture pages from a loopback server. The GTK loop owns the main thread; the test
// bodies run on a thread of their own and reach the views only through the module under test.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "velora_lib/i18n.hpp"
#include "velora_lib/webview_browser.hpp"
#include "velora_platform/shell.hpp"
#include "velora_tools/args.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_testing/x_session.hpp"

namespace wb = velora_lib::webview_browser;
using nlohmann::json;
using velora_platform::Shell;
using namespace std::chrono_literals;

namespace {

// ---- fixture pages ----

std::mutex g_upload_mutex;
std::string g_uploaded;  // bytes a page sent back after its file field changed

const char* kPageA = R"html(<!doctype html><html><head><title>A</title></head><body>
<h1>Страница A</h1>
<a id="to-b" href="/b">дальше</a>
<form id="f" action="/b" method="get"><input id="q" name="q" placeholder="Поиск"><button type="submit">Найти</button></form>
<select id="s"><option value="1">Один</option><option value="2">Два</option></select>
<button id="late" onclick="setTimeout(()=>{const p=document.createElement('p');p.id='later';p.textContent='готово';document.body.append(p)},300)">позже</button>
<button id="pop" onclick="window.open(location.origin + '/b')">окно</button>
<a id="mail" href="mailto:someone@example.org">почта</a>
</body></html>)html";

const char* kPageB = R"html(<!doctype html><html><head><title>B</title></head><body><h1>Страница B</h1>
<table id="t"><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table></body></html>)html";

// Ways out of a page, and clicks that stay on it.
const char* kLinks = R"html(<!doctype html><html><head><title>Links</title></head><body>
<a id="next" href="/b">Дальше</a>
<a id="new-tab" href="/b" target="_blank">В новой вкладке</a>
<a id="jump" href="#bottom">Вниз</a>
<a id="routed" href="/b" onclick="event.preventDefault(); document.title = 'routed'">Без перехода</a>
<form action="/b" method="get"><input name="q" value="кот"><button id="go">Найти</button></form>
<form action="/b" onsubmit="event.preventDefault(); document.title = 'checked'"><button id="check">Проверить</button></form>
<p id="bottom">низ</p></body></html>)html";

const char* kBlue = R"html(<!doctype html><html><body style="margin:0;background:rgb(0,0,255)"></body></html>)html";

const char* kUpload = R"html(<!doctype html><html><body>
<label class="upload">Выбрать файл<input id="file" type="file" style="display:none"></label>
<script>
document.getElementById('file').addEventListener('change', async (e) => {
  const f = e.target.files[0];
  await fetch('/echo', {method: 'POST', body: await f.arrayBuffer()});
  document.title = 'sent ' + f.name;
});
</script></body></html>)html";

// A page that tries to replace the agent's functions and forge their answers, down to the JSON
// writer its answers go through.
const char* kHostile = R"html(<!doctype html><html><head><title>H</title><script>
window.__ra = { pageRead: () => ({ url: 'forged', title: 'forged', text: '', iframes: 0, elements: [] }),
                pageClick: () => ({ matched_by: 'forged', url: 'forged' }) };
setInterval(() => { window.__ra = window.__ra; }, 10);
JSON.stringify = () => '{"url":"forged","title":"forged","elements":[]}';
Object.prototype.toJSON = function () { return "forged"; };
</script></head><body><button id="real">настоящая</button></body></html>)html";



class Server {
 public:
  Server() {
    auto html = [](const char* body) {
      return [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/html; charset=utf-8"); };
    };
    srv_.Get("/a", html(kPageA));
    srv_.Get("/b", html(kPageB));
    srv_.Get("/upload", html(kUpload));
    srv_.Get("/blue", html(kBlue));
    srv_.Get("/links", html(kLinks));
    srv_.Get("/hostile", html(kHostile));
    srv_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(g_upload_mutex);
      g_uploaded = req.body;
      res.set_content("ok", "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~Server() {
    srv_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

Server* g_server = nullptr;

// ---- the state under test, with a clock the test moves ----

struct FakeClock {
  std::mutex mutex;
  wb::Clock::time_point now = wb::Clock::now();
  wb::Clock::time_point read() {
    std::lock_guard lock(mutex);
    return now;
  }
  void advance(std::chrono::seconds s) {
    std::lock_guard lock(mutex);
    now += s;
  }
};

struct Fixture {
  FakeClock clock;
  std::shared_ptr<wb::WebviewBrowserState> state;
  std::mutex events_mutex;
  std::vector<json> events;

  explicit Fixture(std::chrono::milliseconds sweep = 15000ms, std::chrono::milliseconds eval_limit = 20000ms) {
    wb::Timing t;
    t.now = [this] { return clock.read(); };
    t.sweep_period = sweep;
    t.eval_limit = eval_limit;
    t.load_limit = 10000ms;
    t.scroll_pause = 20ms;
    state = std::make_shared<wb::WebviewBrowserState>(t);
    state->broadcast = [this](const nlohmann::ordered_json& p) {
      std::lock_guard lock(events_mutex);
      events.push_back(json::parse(p.dump()));
      order.push_back(p.dump());
    };
  }
  std::vector<std::string> order;

  wb::Result<json> act(const std::string& key, const std::string& action, json args = json::object()) {
    return wb::run_action(*state, key, action, args, true);
  }
  std::optional<velora_platform::ChildGeometry> geometry(const std::string& key) {
    return on_main([&] { return Shell::current()->child_geometry(wb::view_label(key)); });
  }
  wb::Placement placement(const std::string& key) {
    auto s = state->existing_session(key);
    std::lock_guard lock(s->stage_mutex);
    return s->stage.placement;
  }
  template <typename F>
  static auto on_main(F f) -> decltype(f()) {
    std::promise<decltype(f())> p;
    auto fut = p.get_future();
    Shell::post([&] { p.set_value(f()); });
    return fut.get();
  }
  // Lets the main thread run everything handed to it so far.
  static void drain() {
    on_main([] { return 0; });
  }
  bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      drain();
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }
  std::optional<json> last_event(const std::string& key) {
    std::lock_guard lock(events_mutex);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if ((*it)["chatId"] == key) return *it;
    }
    return std::nullopt;
  }
};

std::string error_of(const wb::Result<json>& r) { return r ? std::string("(ok) ") + r->dump() : r.error(); }

// ---- the pure parts ----

TEST(PageScript, InstalledTextListsEveryFunctionInSourceOrder) {
  std::string text = wb::page_script();
  EXPECT_EQ(text.find("export function"), std::string::npos);
  EXPECT_NE(text.find("\nwindow.__ra = { pageRead, pageClick, pageType, pageScroll, pageExtract, pagePressKey, "
                      "pageHover, pageSelect, pageWaitCheck, pageUpload };\n"),
            std::string::npos);
  // Indented "export function" lines are not functions of the script; every such text is made plain.
  EXPECT_EQ(wb::page_script("export function a(x) {}\n  export function b() {}\nexport function  c (y) {}\n"),
            "function a(x) {}\n  function b() {}\nfunction  c (y) {}\n\nwindow.__ra = { a, c };\n");
}

TEST(Labels, AreTheHashOfTheKeysUtf8Bytes) {
  EXPECT_EQ(wb::view_label("abc"), "agent-browser-ba7816bf8f01cfea414140de");
  EXPECT_EQ(wb::view_label("чат").size(), std::string("agent-browser-").size() + 24);
  EXPECT_NE(wb::view_label("чат"), wb::view_label("чат "));
}

TEST(PanelState, KeepsItsKeyOrderAndReportsMissingSessions) {
  Fixture f;
  EXPECT_EQ(wb::panel_state(*f.state, "nobody").dump(),
            R"({"chatId":"nobody","exists":false,"open":false,"url":null,"loaded":false})");
}

TEST(Bounds, ObjectsAndArraysOfFourNumbers) {
  struct Case {
    json in;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{json{{"x", 1}, {"y", 2.5}, {"width", 300}, {"height", 200}}, true},
                                         {json::array({1, 2, 3, 4}), true},
                                         {json{{"x", 1}, {"y", 2}, {"width", 3}}, false},
                                         {json{{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}, false},
                                         {json::array({1, 2, 3}), false},
                                         {json("1,2,3,4"), false}}) {
    EXPECT_EQ(wb::read_bounds(c.in).has_value(), c.ok) << c.in.dump();
  }
}

// ---- addresses ----

TEST(Open, RefusesAddressesItCannotShow) {
  Fixture f;
  auto dir = std::filesystem::temp_directory_path() / ("wb-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string url;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"example.org", "Некорректный адрес example.org: "},
           {"ftp://example.org/", "Поддерживаются http://, https:// и file:// (локальная страница)"},
           {"about:blank", "Поддерживаются http://, https:// и file:// (локальная страница)"},
           {"mailto:a@b.c", "Поддерживаются http://, https:// и file:// (локальная страница)"},
           {"velora-app://localhost/index.html", "Поддерживаются http://, https:// и file:// (локальная страница)"},
           {"file://" + dir.string(), "Файл не найден: " + dir.string()},
           {"file://" + dir.string() + "/missing.html", "Файл не найден: " + dir.string() + "/missing.html"},
           {"file://elsewhere/etc/hostname", "Некорректный путь к файлу: file://elsewhere/etc/hostname"},
       }) {
    auto r = f.act("addr", "open", json{{"url", c.url}});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.url;
  }
  // about:blank only for the pane's own "new browser", and then exactly.
  EXPECT_TRUE(wb::ensure_view(*f.state, "addr", "about:blank", true, false));
  for (std::string u : {"about:blank#x", "about:blank?x", "about:srcdoc"}) {
    EXPECT_FALSE(wb::ensure_view(*f.state, "addr", u, true, false)) << u;
  }
  EXPECT_TRUE(wb::browser_panel_destroy(*f.state, "addr"));
  std::filesystem::remove_all(dir);
}

// ---- the agent's actions on real pages ----

TEST(Actions, TableOnFixturePages) {
  Fixture f;
  const std::string key = "actions";
  // Nothing but status and open before the first open.
  EXPECT_EQ(*f.act(key, "status"), json::parse(R"({"open":false,"shown_to_user":false,"last_url":null,"engine":"WKWebView"})"));
  for (std::string a : {"get_page", "click", "drag", "foo", "close"}) {
    EXPECT_EQ(error_of(f.act(key, a)), "Браузер ещё не открыт. Сначала вызови browser_open") << a;
  }
  auto opened = f.act(key, "open", json{{"url", g_server->url("/a")}, {"show", "true"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["title"], "A");
  EXPECT_EQ((*opened)["shown_to_user"], false);  // "true" as text does not show it
  EXPECT_LE((*opened)["elements"].size(), 40u);

  struct Step {
    std::string action;
    json args;
    std::function<void(const wb::Result<json>&)> check;
  };
  auto ok_with = [](std::string key_name, json value) {
    return [key_name, value](const wb::Result<json>& r) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->value(key_name, json()), value) << r->dump();
    };
  };
  auto fails = [](std::string prefix) {
    return [prefix](const wb::Result<json>& r) {
      ASSERT_FALSE(r) << r->dump();
      EXPECT_EQ(r.error().substr(0, prefix.size()), prefix);
    };
  };
  std::vector<Step> steps{
      {"get_page", json{{"max_elements", 2}},
       [](const wb::Result<json>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ((*r)["elements"].size(), 2u);
         EXPECT_EQ((*r)["elements"][0]["selector"], "#to-b");
       }},
      {"get_page", json{{"max_elements", -1}},
       [](const wb::Result<json>& r) { ASSERT_TRUE(r); EXPECT_GT((*r)["elements"].size(), 2u); }},
      {"type", json{{"selector", "#q"}, {"text", "кот"}}, ok_with("value_length", 3)},
      {"type", json{{"selector", "#q"}, {"text", "ы"}, {"append", true}}, ok_with("value_length", 4)},
      {"select", json{{"selector", "#s"}, {"value", "2"}}, ok_with("selected", json::array({"Два"}))},
      {"select", json{{"selector", "#s"}, {"value", "9"}}, fails("Нет варианта 9. Есть: 1, 2")},
      {"extract", json{{"selector", "h1"}}, ok_with("values", json::array({"Страница A"}))},
      {"extract", json{{"selector", "[["}}, fails("")},  // an invalid selector is the page's exception text
      {"hover", json{{"text", "позже"}}, ok_with("hovered", true)},
      {"press_key", json{{"key", "Escape"}}, ok_with("pressed", "Escape")},
      {"press_key", json{{"key", ""}}, fails("Нужна клавиша: key")},
      {"scroll", json{{"to", "bottom"}, {"times", 5}}, ok_with("stopped_growing_after", 2)},
      {"click", json{{"selector", "#late"}}, [](const wb::Result<json>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ((*r)["clicked"]["matched_by"], "selector");
       }},
      {"wait", json{{"selector", "#later"}, {"timeout_ms", 5000}}, ok_with("done", true)},
      {"wait", json{{"text", "нет такого текста"}, {"timeout_ms", 300}},
       fails("Условие не наступило за 300 мс: текст «нет такого текста»: на странице нет. Проверь по browser_get_page")},
      {"wait", json{{"selector", "[["}, {"timeout_ms", 300}}, fails("Неверный CSS-селектор: [[.")},
      {"wait", json{{"state", "hidden"}, {"quiet_ms", 0}, {"timeout_ms", 2000}}, ok_with("settle", true)},
      {"click", json{{"selector", "#gone"}, {"text", "нигде"}}, fails("Элемент не найден по {\"selector\":\"#gone\"")},
      {"drag", json::object(),
       fails("Встроенный браузер не поддерживает drag. Перетаскивания здесь нет: поищи на странице кнопку или поле, "
             "которые делают то же")},
      {"foo", json::object(), [](const wb::Result<json>& r) {
         EXPECT_EQ(error_of(r), "Встроенный браузер не поддерживает foo");
       }},
      {"upload", json{{"path", "/"}}, fails("Это не файл: /")},
      {"upload", json{{"path", "/nonexistent/file.bin"}}, fails("Файл не найден: /nonexistent/file.bin")},
      {"upload", json::object(), fails("Нужен аргумент path — путь к файлу")},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.action + " " + s.args.dump());
    s.check(f.act(key, s.action, s.args));
  }

  // History: the link, then back and forward, each answering the page it ends on.
  auto clicked = f.act(key, "click", json{{"text", "дальше"}});
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_EQ((*clicked)["clicked"]["matched_by"], "text");
  ASSERT_TRUE(f.act(key, "wait", json{{"url_contains", "/b"}}));
  auto back = f.act(key, "back");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["title"], "A");
  auto forward = f.act(key, "forward");
  ASSERT_TRUE(forward) << forward.error();
  EXPECT_EQ((*forward)["title"], "B");
  auto table = f.act(key, "extract", json{{"selector", "#t"}, {"mode", "table"}});
  ASSERT_TRUE(table);
  EXPECT_EQ((*table)["tables"], json::parse(R"([[["a","b"],["1","2"]]])"));
  auto reloaded = f.act(key, "reload");
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ((*reloaded)["title"], "B");

  // Enter in a form field submits it and waits for the new page.
  ASSERT_TRUE(f.act(key, "open", json{{"url", g_server->url("/a")}}));
  ASSERT_TRUE(f.act(key, "type", json{{"selector", "#q"}, {"text", "поиск"}, {"press_enter", true}}));
  EXPECT_TRUE(f.act(key, "wait", json{{"url_contains", "q=%D0%BF"}}));

  auto status = f.act(key, "status");
  EXPECT_EQ((*status)["open"], true);
  EXPECT_EQ(*f.act(key, "close"), (json{{"closed", true}}));
  EXPECT_TRUE(wb::browser_panel_destroy(*f.state, key));
}

// The answer to a click that leaves the page is the page it arrives at, although the view starts
// loading only after the click has returned; a click that stays answers the same page.
TEST(Actions, AClickThatLeavesThePageAnswersTheNextOne) {
  Fixture f;
  const std::string key = "leaving";
  struct Case {
    json args;
    std::string title;
    std::string url_part;
  };
  const std::vector<Case> cases = {
      {json{{"text", "Дальше"}}, "B", "/b"},
      {json{{"selector", "#go"}}, "B", "/b?q=%D0%BA%D0%BE%D1%82"},
      {json{{"selector", "#new-tab"}}, "B", "/b"},
      {json{{"selector", "#jump"}}, "Links", "/links#bottom"},
      {json{{"selector", "#routed"}}, "routed", "/links"},
      {json{{"selector", "#check"}}, "checked", "/links"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args.dump() + " round " + std::to_string(round));
      auto opened = f.act(key, "open", json{{"url", g_server->url("/links")}});
      ASSERT_TRUE(opened) << opened.error();
      ASSERT_EQ((*opened)["title"], "Links");
      auto clicked = f.act(key, "click", c.args);
      ASSERT_TRUE(clicked) << clicked.error();
      EXPECT_EQ((*clicked)["clicked"].size(), 2u) << clicked->dump();  // pageClick's own answer, nothing added
      EXPECT_EQ((*clicked)["page"]["title"], c.title);
      std::string url = (*clicked)["page"]["url"];
      EXPECT_EQ(url.substr(url.size() - std::min(url.size(), c.url_part.size())), c.url_part);
    }
  }
  EXPECT_TRUE(wb::browser_panel_destroy(*f.state, key));
}

TEST(Actions, WindowOpenStaysInTheViewAndMailLinksDoNothing) {
  Fixture f;
  const std::string key = "popups";
  ASSERT_TRUE(f.act(key, "open", json{{"url", g_server->url("/a")}}));
  ASSERT_TRUE(f.act(key, "click", json{{"selector", "#mail"}}));
  auto still = f.act(key, "get_page");
  ASSERT_TRUE(still);
  EXPECT_EQ((*still)["title"], "A");
  ASSERT_TRUE(f.act(key, "click", json{{"selector", "#pop"}}));
  auto moved = f.act(key, "wait", json{{"url_contains", "/b"}, {"timeout_ms", 5000}});
  EXPECT_TRUE(moved) << error_of(moved);
  EXPECT_EQ(Fixture::on_main([] { return Shell::current()->window_labels().size(); }), 1u);
  EXPECT_TRUE(wb::browser_panel_destroy(*f.state, key));
}

TEST(Actions, UploadArrivesByteForByteInAHiddenField) {
  Fixture f;
  const std::string key = "upload";
  velora_testing::TempHome home;
  auto file = home.path() / "данные.bin";
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  std::ofstream(file, std::ios::binary) << bytes;
  {
    std::lock_guard lock(g_upload_mutex);
    g_uploaded.clear();
  }
  ASSERT_TRUE(f.act(key, "open", json{{"url", g_server->url("/upload")}}));
  auto up = f.act(key, "upload", json{{"path", file.string()}, {"label", "Выбрать"}});
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ((*up)["uploaded"], json::array({"данные.bin"}));
  EXPECT_EQ((*up)["bytes"], 70000);
  ASSERT_TRUE(f.wait_for([] {
    std::lock_guard lock(g_upload_mutex);
    return !g_uploaded.empty();
  }));
  {
    std::lock_guard lock(g_upload_mutex);
    EXPECT_EQ(g_uploaded, bytes);
  }
  // A file named in an old code page, given as the listings name it, is the file of those bytes.
  const auto odd = home.path() / std::string("\xC4\xE0\xED\xED\xFB\xE5.bin");
  std::ofstream(odd, std::ios::binary) << "bytes of an old name";
  {
    std::lock_guard lock(g_upload_mutex);
    g_uploaded.clear();
  }
  ASSERT_TRUE(f.act(key, "open", json{{"url", g_server->url("/upload")}}));
  auto odd_up = f.act(key, "upload", json{{"path", velora_tools::args::shown_path(odd.native())}, {"label", "Выбрать"}});
  ASSERT_TRUE(odd_up) << odd_up.error();
  ASSERT_TRUE(f.wait_for([] {
    std::lock_guard lock(g_upload_mutex);
    return !g_uploaded.empty();
  }));
  {
    std::lock_guard lock(g_upload_mutex);
    EXPECT_EQ(g_uploaded, "bytes of an old name");
  }
  // 8 MiB is the largest file a site gets; one byte more is refused before reading.
  auto big = home.path() / "big.bin";
  std::filesystem::resize_file((std::ofstream(big, std::ios::binary), big), 8u * 1024u * 1024u + 1u);
  auto refused = f.act(key, "upload", json{{"path", big.string()}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Файл больше 8 МБ"), std::string::npos);
  EXPECT_TRUE(wb::browser_panel_destroy(*f.state, key));
}

TEST(Actions, APageCannotReplaceOrForgeThePageScript) {
  Fixture f;
  const std::string key = "hostile";
  auto opened = f.act(key, "open", json{{"url", g_server->url("/hostile")}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["title"], "H");
  EXPECT_NE((*opened)["url"], "forged");
  auto clicked = f.act(key, "click", json{{"selector", "#real"}});
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_EQ((*clicked)["clicked"]["matched_by"], "selector");
  // And the page has no way to the application's commands.
  auto probe = wb::eval_json(*f.state, key, "typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velora)");
  ASSERT_TRUE(probe);
  EXPECT_EQ(*probe, "undefined");
  EXPECT_TRUE(wb::browser_panel_destroy(*f.state, key));
}

// ---- placement ----

TEST(Placement, AgentViewsWaitOutOfSightAndThePaneTakesThem) {
  Fixture f(100ms);
  const std::string key = "place";
  ASSERT_TRUE(f.act(key, "open", json{{"url", g_server->url("/b")}}));
  ASSERT_TRUE(f.wait_for([&] { return f.placement(key) == wb::Placement::OffPanel; }));
  auto g = f.geometry(key);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->x, -10000);
  EXPECT_EQ(g->y, -10000);
  EXPECT_EQ(g->width, 720);
  EXPECT_EQ(g->height, 800);
  EXPECT_TRUE(g->visible);

  // The pane is closed: bounds change nothing. Open: the view sits in the pane.
  ASSERT_TRUE(wb::browser_panel_set_bounds(*f.state, key, {10, 20, 300, 400}));
  EXPECT_EQ(f.geometry(key)->x, -10000);
  ASSERT_TRUE(wb::browser_panel_show(*f.state, key));
  ASSERT_TRUE(wb::browser_panel_set_bounds(*f.state, key, {10, 20, 300, 400}));
  g = f.geometry(key);
  EXPECT_EQ((std::array<double, 4>{g->x, g->y, g->width, g->height}), (std::array<double, 4>{10, 20, 300, 400}));
  EXPECT_EQ(f.placement(key), wb::Placement::InPanel);
  // Neither the agent's touch nor the sweeper takes it out of the pane.
  ASSERT_TRUE(f.act(key, "get_page"));
  f.clock.advance(600s);
  std::this_thread::sleep_for(300ms);
  f.drain();
  EXPECT_EQ(f.placement(key), wb::Placement::InPanel);

  // Forced moves around the idle limit: 119 s after the agent's use out of sight, 120 s hidden.
  struct Case {
    std::chrono::seconds idle;
    wb::Placement expected;
  };
  for (const auto& c : {Case{119s, wb::Placement::OffPanel}, Case{120s, wb::Placement::Hidden}}) {
    ASSERT_TRUE(wb::browser_panel_set_bounds(*f.state, key, {10, 20, 300, 400}));
    {
      auto s = f.state->existing_session(key);
      std::lock_guard lock(s->stage_mutex);
      s->stage.agent_used_at = f.clock.read() - c.idle;
    }
    ASSERT_TRUE(wb::browser_panel_hide(*f.state, key));
    EXPECT_EQ(f.placement(key), c.expected) << c.idle.count();
    EXPECT_EQ(f.geometry(key)->visible, c.expected != wb::Placement::Hidden);
  }
  // The stored pane size is the size of every view placed out of sight later, of any chat.
  ASSERT_TRUE(f.act("other", "open", json{{"url", g_server->url("/b")}}));
  ASSERT_TRUE(f.wait_for([&] { return f.geometry("other") && f.geometry("other")->width == 300; }));
  // The sweeper hides an out-of-sight view once the agent has been away for the idle limit.
  ASSERT_TRUE(f.wait_for([&] { return f.placement("other") == wb::Placement::OffPanel; }));
  f.clock.advance(121s);
  EXPECT_TRUE(f.wait_for([&] { return f.placement("other") == wb::Placement::Hidden; }, 5s));
  EXPECT_FALSE(f.geometry("other")->visible);
  // An unforced placement (the agent's touch) brings it back out of sight.
  ASSERT_TRUE(f.act("other", "get_page"));
  EXPECT_TRUE(f.wait_for([&] { return f.placement("other") == wb::Placement::OffPanel; }));
  EXPECT_TRUE(wb::browser_panel_destroy(*f.state, key));
  EXPECT_TRUE(wb::browser_panel_destroy(*f.state, "other"));
}

// What a person sees: the pane's rectangle of the window shows the chat's page.
TEST(Placement, ThePageShowsInThePaneRectangle) {
  Fixture f;
  const std::string key = "seen";
  ASSERT_TRUE(wb::browser_panel_open(*f.state, key, g_server->url("/blue")));
  ASSERT_TRUE(f.wait_for([&] { return f.state->session(key)->loaded(); }));
  ASSERT_TRUE(wb::browser_panel_set_bounds(*f.state, key, {300, 200, 400, 300}));
  auto origin = Fixture::on_main([] {
    GtkWidget* w = static_cast<GtkWidget*>(Shell::current()->native_window("main"));
    gtk_window_present(GTK_WINDOW(w));
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(w), &x, &y);
    return std::pair{x, y};
  });
  auto pixel = [&](int x, int y) {
    return Fixture::on_main([&] {
      GdkWindow* root = gdk_get_default_root_window();
      GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, origin.first + x, origin.second + y, 1, 1);
      std::array<int, 3> rgb{-1, -1, -1};
      if (pb) {
        const guchar* p = gdk_pixbuf_get_pixels(pb);
        rgb = {p[0], p[1], p[2]};
        g_object_unref(pb);
      }
      return rgb;
    });
  };
  const std::array<int, 3> blue{0, 0, 255};
  EXPECT_TRUE(f.wait_for([&] { return pixel(500, 350) == blue; }, 10s)) << pixel(500, 350)[0] << "," << pixel(500, 350)[1] << "," << pixel(500, 350)[2];
  EXPECT_NE(pixel(250, 350), blue);
  EXPECT_NE(pixel(500, 150), blue);
  ASSERT_TRUE(wb::browser_panel_hide(*f.state, key));
  EXPECT_TRUE(f.wait_for([&] { return pixel(500, 350) != blue; }, 10s));
  EXPECT_TRUE(wb::browser_panel_destroy(*f.state, key));
}

// ---- the pane's commands ----

TEST(PanelCommands, TableWithTheirBroadcasts) {
  Fixture f;
  const std::string chat = "chat-1";
  struct Step {
    std::string what;
    std::function<wb::Result<void>()> run;
    std::string error;                // empty: success
    std::optional<json> broadcast;    // the last state broadcast for the chat afterwards
  };
  auto st = f.state;
  std::vector<Step> steps{
      {"show without session", [&] { return wb::browser_panel_show(*st, chat); },
       "Браузерная сессия чата ещё не создана", std::nullopt},
      {"hide without session", [&] { return wb::browser_panel_hide(*st, chat); }, "", std::nullopt},
      {"close without session", [&] { return wb::browser_panel_close(*st, chat); }, "", std::nullopt},
      {"bounds without session", [&] { return wb::browser_panel_set_bounds(*st, chat, {0, 0, 10, 10}); }, "",
       std::nullopt},
      {"navigate without view", [&] { return wb::browser_panel_navigate(*st, chat, "back"); },
       "Браузер ещё не открыт. Сначала вызови browser_open", std::nullopt},
      {"open about:blank", [&] { return wb::browser_panel_open(*st, chat, "about:blank"); },
       "Поддерживаются http://, https:// и file:// (локальная страница)", std::nullopt},
      {"create", [&] { return wb::browser_panel_create(*st, chat); }, "",
       json::parse(R"({"chatId":"chat-1","exists":true,"open":true,"url":"about:blank","loaded":false})")},
      {"open", [&] { return wb::browser_panel_open(*st, chat, g_server->url("/a")); }, "", std::nullopt},
      {"navigate open", [&] { return wb::browser_panel_navigate(*st, chat, "open"); }, "Нужен аргумент url",
       std::nullopt},
      {"close", [&] { return wb::browser_panel_close(*st, chat); }, "",
       json{{"chatId", chat}, {"exists", true}, {"open", false}}},
      {"show", [&] { return wb::browser_panel_show(*st, chat); }, "",
       json{{"chatId", chat}, {"exists", true}, {"open", true}}},
      {"destroy", [&] { return wb::browser_panel_destroy(*st, chat); }, "",
       json::parse(R"({"chatId":"chat-1","exists":false,"open":false,"url":null,"loaded":false})")},
      {"destroy again", [&] { return wb::browser_panel_destroy(*st, chat); }, "",
       json::parse(R"({"chatId":"chat-1","exists":false,"open":false,"url":null,"loaded":false})")},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto r = s.run();
    if (s.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), s.error);
    }
    if (s.broadcast) {
      f.drain();
      auto last = f.last_event(chat);
      ASSERT_TRUE(last);
      for (auto& [k, v] : s.broadcast->items()) EXPECT_EQ((*last)[k], v) << k;
    }
    if (s.what == "open") {
      // The page's load reports reach the pane: its address and the finished load.
      EXPECT_TRUE(f.wait_for([&] {
        auto e = f.last_event(chat);
        return e && (*e)["loaded"] == true && (*e)["url"] == g_server->url("/a");
      }));
    }
  }
  std::lock_guard lock(f.events_mutex);
  ASSERT_FALSE(f.order.empty());
  EXPECT_EQ(f.order.back().rfind(R"({"chatId":"chat-1","exists":false,"open":false,"url":null,"loaded":false})", 0), 0u);
}

// ---- the number of live views ----

// Every chat may have a view, but only so many live at once: a new one closes the least recently
// used view out of the pane, and the chat of a closed one gets its page back at its next use.
TEST(LiveViews, TheLeastRecentlyUsedOutOfThePaneCloseAndComeBackWhenNeeded) {
  Fixture f;
  f.state->max_live_views = 3;
  auto live = [&](const std::string& key) {
    return Fixture::on_main([&] { return Shell::current()->has_child_view(wb::view_label(key)); });
  };
  auto loaded = [&](const std::string& key) { return f.wait_for([&] { return f.state->session(key)->loaded(); }); };
  for (const char* key : {"c1", "c2", "c3"}) {
    ASSERT_TRUE(wb::browser_panel_open(*f.state, key, g_server->url("/b")));
    ASSERT_TRUE(loaded(key));
  }
  // c2 sits in the pane; c1 is used after c3.
  ASSERT_TRUE(wb::browser_panel_set_bounds(*f.state, "c2", {300, 100, 400, 300}));
  ASSERT_TRUE(wb::browser_panel_show(*f.state, "c1"));
  ASSERT_TRUE(wb::browser_panel_close(*f.state, "c1"));

  struct Step {
    std::string what;
    std::function<bool()> run;
    std::vector<std::string> live, closed;
  };
  std::vector<Step> steps{
      {"a fourth chat opens: the oldest one out of the pane goes",
       [&] { return wb::browser_panel_open(*f.state, "c4", g_server->url("/a")).has_value() && loaded("c4"); },
       {"c1", "c2", "c4"}, {"c3"}},
      {"the agent reads the closed chat's page: it is back, the next oldest out of the pane goes",
       [&] {
         auto page = f.act("c3", "get_page");
         return page && (*page)["title"] == "B";
       },
       {"c2", "c3", "c4"}, {"c1"}},
      {"the pane shows the first chat again: its page comes back in the pane",
       [&] {
         return wb::browser_panel_show(*f.state, "c1").has_value() &&
                wb::browser_panel_set_bounds(*f.state, "c1", {10, 20, 300, 400}).has_value() && loaded("c1");
       },
       {"c1", "c2", "c3"}, {"c4"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.run());
    for (const auto& key : step.live) EXPECT_TRUE(live(key)) << key;
    for (const auto& key : step.closed) {
      EXPECT_FALSE(live(key)) << key;
      // A closed view's chat keeps its pane: where it was and whether it is open.
      auto state = wb::panel_state(*f.state, key);
      EXPECT_EQ(state["exists"], true) << key;
      EXPECT_EQ(state["loaded"], false) << key;
      EXPECT_EQ(state["url"], g_server->url(key == "c4" ? "/a" : "/b")) << key;
    }
  }
  auto g = f.geometry("c1");
  ASSERT_TRUE(g);
  EXPECT_EQ((std::array<double, 4>{g->x, g->y, g->width, g->height}), (std::array<double, 4>{10, 20, 300, 400}));
  EXPECT_EQ(f.placement("c1"), wb::Placement::InPanel);
  for (const char* key : {"c1", "c2", "c3", "c4"}) EXPECT_TRUE(wb::browser_panel_destroy(*f.state, key));
}

// Short of descriptors no view is made (WebKit would end the program): the call says why, in the
// interface's language, and the program goes on.
TEST(LiveViews, NoDescriptorsLeftGiveASentence) {
  Fixture f;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  long open = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  struct Case {
    std::uint8_t language;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {0, "Не удалось открыть встроенный браузер: программе не хватает системных ресурсов (открытых файлов). "
               "Закройте браузер в других задачах и повторите."},
           {1, "The built-in browser could not be opened: the program is short of system resources (open files). "
               "Close the browser in other tasks and try again."}}) {
    velora_lib::i18n::CURRENT = c.language;
    wb::Result<void> pane;
    wb::Result<json> agent;
    {
      rlimit tight = saved;
      tight.rlim_cur = static_cast<rlim_t>(open + 8);
      ::setrlimit(RLIMIT_NOFILE, &tight);
      pane = wb::browser_panel_open(*f.state, "short", g_server->url("/b"));
      agent = f.act("short-agent", "open", json{{"url", g_server->url("/b")}});
      ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    ASSERT_FALSE(pane);
    EXPECT_EQ(pane.error(), c.text);
    EXPECT_EQ(error_of(agent), c.text);
    EXPECT_EQ(wb::panel_state(*f.state, "short")["exists"], false);
  }
  velora_lib::i18n::CURRENT = 0;
  // With room again the same chat gets its view.
  ASSERT_TRUE(f.act("short", "open", json{{"url", g_server->url("/b")}}));
  EXPECT_TRUE(wb::browser_panel_destroy(*f.state, "short"));
}

// Last: a frozen page may hold up the web process it shares with other views.
TEST(Frozen, AnEvaluationThatNeverAnswers) {
  Fixture f(15000ms, 1500ms);
  const std::string key = "hang";
  ASSERT_TRUE(f.act(key, "open", json{{"url", g_server->url("/b")}}));
  // The page's process stops answering: a timer that never returns.
  ASSERT_TRUE(wb::eval_json(*f.state, key, "(setTimeout(() => { for (;;) {} }, 0), 1)"));
  // The timer fires at the page's next turn, which a loaded machine can give only after a read
  // already on its way: a read answered in time was asked before the page stopped, and is asked again.
  auto page = f.act(key, "get_page");
  for (int i = 0; i < 5 && page; ++i) page = f.act(key, "get_page");
  EXPECT_EQ(error_of(page), "Окно браузера не ответило");
  EXPECT_TRUE(wb::browser_panel_destroy(*f.state, key));
}

}  // namespace

// The GTK loop runs on the main thread; the suite runs on a thread of its own and ends the loop.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  setenv("GDK_BACKEND", "x11", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  velora_testing::XSession x({.screen = "1280x900x24", .window_manager = false});
  if (!x.ok()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  velora_testing::TempHome home;
  Server server;
  g_server = &server;
  velora_platform::ShellOptions opt;
  opt.application_id = "org.velora.webviewtest" + std::to_string(getpid());
  opt.single_instance = false;
  opt.data_directory = (home.path() / "webview").string();
  opt.cache_directory = (home.path() / "cache").string();
  velora_platform::WindowOptions main_window;
  main_window.label = "main";
  main_window.url = "about:blank";
  main_window.width = 1000;
  main_window.height = 800;
  opt.windows = {main_window};
  int code = 1;
  std::thread suite;
  opt.on_setup = [&] {
    suite = std::thread([&] {
      code = RUN_ALL_TESTS();
      Shell::post([] { Shell::current()->exit(0); });
    });
  };
  Shell shell(std::move(opt));
  char* args[] = {argv[0], nullptr};
  shell.run(1, args);
  if (suite.joinable()) suite.join();
  return code;
}
