// The in-app browser in the real program under Xvfb: the main page opens a chat's pane on a
// loopback page, the pane's state reaches the page as "browser-panel-state", the pane shows beside
// the chat, and the agent's browser_get_page reads the same page through execute_tool.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "velora_testing/app_test.hpp"

using namespace velora_testing::shell_driver;
using nlohmann::json;

namespace {

// A command's answer as the page's own JSON text, so its key order as the page received it shows.
std::string value_text(velora_testing::AppSession& app, const std::string& cmd, const json& args, double id) {
  auto v = app.js_async(R"JS(const done = arguments[arguments.length - 1]; const msg = )JS" +
                        json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + R"JS(;
    window.webkit.messageHandlers.velora.postMessage(msg);
    const poll = setInterval(() => {
      const a = window.__E2E__.answers[msg.id];
      if (a) { clearInterval(poll); done(JSON.stringify(a.value)); }
    }, 10);)JS");
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Quotes, a backslash, the end of a script element, both line separators and a character beyond
// the first plane: what a page may put in front of the agent to break out of the answer's way.
constexpr const char* kHostileTitle =
    "Кавычки \" и \\ черта </script> \"));window.__pwned=1;// \u2028 \u2029 😀";

class Page {
 public:
  Page() {
    srv_.Get("/form", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"HTML(<!doctype html><html><head><title>Анкета</title></head>
<body style="font:20px sans-serif;margin:24px"><h2>Анкета</h2><form onsubmit="event.preventDefault()">
<p><label for="fio">ФИО</label><br><input id="fio" size="28"></p>
<p><label>Электронная почта<br><input id="mail" type="email" size="28"></label></p>
<p><input id="phone" data-testid="phone" placeholder="Телефон" size="28"></p>
<p><button>Отправить</button></p></form><pre id="out" style="font-size:14px">{}</pre>
<p style="position:fixed;bottom:8px">Низ страницы</p>
<script>document.addEventListener('input', () => { document.getElementById('out').textContent =
JSON.stringify(Object.fromEntries([...document.querySelectorAll('input')].map((i) => [i.id, i.value]))); });</script>
</body></html>)HTML",
                      "text/html; charset=utf-8");
    });
    srv_.Get("/hostile", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("<!doctype html><html><head><title>") + kHostileTitle + R"HTML(</title></head><body>
<button>"));window.__pwned=1;//</button> <button>обратная \ черта и "кавычки"</button>
<input placeholder="&lt;/script&gt;&lt;script&gt;window.__pwned=1&lt;/script&gt;">
<p>управляющий знак )HTML" "\x01" R"HTML( и табуляция&#9;конец</p></body></html>)HTML",
                      "text/html; charset=utf-8");
    });
    // The same in a page written mostly in Latin letters, whose answer goes to the main page as ASCII.
    srv_.Get("/hostile-latin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("<!doctype html><html><head><title>") + kHostileTitle + R"HTML(</title></head><body>
<button>"));window.__pwned=1;//</button> <button>back \ slash and "quotes", naïve 😀</button>
<input placeholder="&lt;/script&gt;&lt;script&gt;window.__pwned=1&lt;/script&gt;">
<p>a control character )HTML" "\x01" R"HTML( and a tab&#9;end of the line, then the page's own end</p></body></html>)HTML",
                      "text/html; charset=utf-8");
    });
    srv_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><html><head><title>Страница для агента</title></head>
<body style="background:#2a6cd6;color:white;font:32px sans-serif"><h1>Привет из встроенного браузера</h1>
<button id="go">Кнопка</button></body></html>)",
                      "text/html; charset=utf-8");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~Page() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

TEST(InAppBrowserE2E, PaneOpensALoopbackPageThatTheAgentReads) {
  velora_testing::AppSession app(velora_testing::AppOptions{.suite = "in-app-browser", .backend = false, .keyring = false});
  auto why = app.start();
  if (velora_testing::AppSession::missing_tool(why)) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");
  Page page;
  const std::string chat = "e2e-browser-chat";

  EXPECT_EQ(app.ipc("browser_panel_status", {{"chatId", chat}}),
            json({{"ok", true},
                  {"value", {{"chatId", chat}, {"exists", false}, {"open", false}, {"url", nullptr}, {"loaded", false}}}}));
  // The page gets the record's fields in their order, not sorted.
  EXPECT_EQ(app.js("const a = Object.values(window.__E2E__.answers).find((a) => a && a.value && a.value.chatId === " +
                   json(chat).dump() + "); return a ? Object.keys(a.value).join(',') : null"),
            "chatId,exists,open,url,loaded");
  EXPECT_EQ(app.ipc("browser_panel_open", {{"chatId", chat}, {"url", "about:blank"}}),
            json({{"ok", false}, {"value", "Поддерживаются http://, https:// и file:// (локальная страница)"}}));
  EXPECT_EQ(app.ipc("browser_panel_open", {{"chatId", chat}, {"url", page.url()}}), json({{"ok", true}, {"value", nullptr}}));

  // The page hears the pane open with the page loaded.
  std::string seen = "(window.__E2E__.events || []).some(e => e.name === 'browser-panel-state' && e.payload.chatId === " +
                     json(chat).dump() + " && e.payload.open && e.payload.loaded && e.payload.url === " +
                     json(page.url()).dump() + ")";
  ASSERT_TRUE(app.wait_js(seen, 30s)) << app.js("return JSON.stringify(window.__E2E__.events)").dump();

  // The view is laid over a rectangle of the window, as the pane does.
  EXPECT_EQ(app.ipc("browser_panel_set_bounds", {{"chatId", chat}, {"bounds", json::array({520, 60, 480, 500})}}),
            json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(app.ipc("browser_panel_set_bounds", {{"chatId", chat}, {"bounds", {{"x", 520}, {"y", 60}, {"width", 480}}}})["ok"],
            false);
  // A person sees the page over that rectangle: most of a 480 × 500 area in the page's blue.
  auto blue_pixels = [&] {
    velora_testing::Picture shot(app.screen_shot("pane-open"));
    int n = 0;
    for (int y = 0; y < shot.height(); y += 4) {
      for (int x = 0; x < shot.width(); x += 4) {
        auto c = shot.at(x, y);
        n += std::abs(c[0] - 42) < 12 && std::abs(c[1] - 108) < 12 && std::abs(c[2] - 214) < 12;
      }
    }
    return n;
  };
  EXPECT_TRUE(Driver::wait_for([&] { return blue_pixels() > 480 * 500 / 16 / 2; }, 20s)) << blue_pixels();

  // The agent reads the same page through the tool router (mode builtin after start).
  json request = {{"name", "browser_get_page"},
                  {"args", json::object()},
                  {"browser_session_id", chat},
                  {"call_id", "e2e-get-page"},
                  {"task_id", "e2e"}};
  auto answer = app.ipc("execute_tool", {{"request", request}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  ASSERT_EQ(answer["value"]["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"]["data"]["title"], "Страница для агента");
  EXPECT_EQ(answer["value"]["data"]["url"], page.url());
  EXPECT_NE(answer["value"]["data"]["text"].get<std::string>().find("Привет из встроенного браузера"), std::string::npos);

  // «Назад» leads only to pages: none from the first one (the view began on an empty page), the
  // first page again from the second, and then none again.
  const auto last_state = [&] {
    return app.js("const e = (window.__E2E__.events || []).filter(e => e.name === 'browser-panel-state' && e.payload.chatId === " +
                  json(chat).dump() + ").at(-1); return e ? e.payload : null");
  };
  EXPECT_EQ(last_state().value("canGoBack", json(nullptr)), false) << last_state().dump();
  ASSERT_EQ(app.ipc("browser_panel_open", {{"chatId", chat}, {"url", page.url() + "form"}}), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(Driver::wait_for([&] { auto s = last_state(); return s.value("url", "") == page.url() + "form" && s.value("canGoBack", false); }, 20s))
      << last_state().dump();
  ASSERT_EQ(app.ipc("browser_panel_navigate", {{"chatId", chat}, {"action", "back"}}), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(Driver::wait_for([&] { auto s = last_state(); return s.value("url", "") == page.url() && s.value("loaded", false) && s.value("canGoBack", true) == false; }, 20s))
      << last_state().dump();
  ASSERT_EQ(app.ipc("browser_panel_navigate", {{"chatId", chat}, {"action", "back"}}), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(app.ipc("browser_panel_status", {{"chatId", chat}})["value"]["url"], page.url());

  // Browser tools on a chat that never opened a browser say so.
  request["browser_session_id"] = "other-chat";
  request["call_id"] = "e2e-click";
  request["name"] = "browser_click";
  answer = app.ipc("execute_tool", {{"request", request}});
  EXPECT_EQ(answer["value"], json({{"ok", false}, {"error", "Браузер ещё не открыт. Сначала вызови browser_open"}}))
      << answer.dump();

  // The records reach the page in their own key order: the browser settings, and the pane of a chat
  // that never had a browser.
  EXPECT_EQ(value_text(app, "browser_status", json::object(), 5e12).rfind(
                R"({"mode":"builtin","cdp_url":null,"running":false,"profile_dir":")", 0),
            0u);
  EXPECT_EQ(value_text(app, "browser_panel_status", {{"chatId", "never-had-one"}}, 5e12 + 1),
            R"({"chatId":"never-had-one","exists":false,"open":false,"url":null,"loaded":false})");
  EXPECT_EQ(app.ipc("browser_panel_destroy", {{"chatId", chat}}), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(app.ipc("browser_panel_status", {{"chatId", chat}})["value"]["exists"], false);
}

// What a person sees: the agent fills a form by its labels in the chat's pane, each value lands in
// its own field, and the pane shows the page down to the bottom of the window.
TEST(InAppBrowserE2E, AFormFilledByLabelInThePaneBesideTheChat) {
  velora_testing::AppSession app(velora_testing::AppOptions{.suite = "in-app-browser-form", .language = "ru"});
  VELORA_E2E_REQUIRE_STARTED(velora_testing::start_signed_in(app));
  Page page;
  ASSERT_TRUE(app.wait_js("!!localStorage.getItem('velora-active-chat')", 30s));
  const std::string chat = app.js("return localStorage.getItem('velora-active-chat')").get<std::string>();
  int call = 0;
  auto tool = [&](const std::string& name, json args) {
    json request = {{"name", name}, {"args", std::move(args)}, {"browser_session_id", chat},
                    {"call_id", "e2e-form-" + std::to_string(++call)}, {"task_id", "e2e"}};
    auto answer = app.ipc("execute_tool", {{"request", request}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["value"];
  };
  ASSERT_EQ(tool("browser_open", {{"url", page.url() + "form"}})["ok"], true);
  ASSERT_EQ(tool("browser_show", json::object())["ok"], true);
  ASSERT_TRUE(app.wait_js("!!document.querySelector('.browser-pane .browser-area')", 20s));

  EXPECT_EQ(tool("browser_type", {{"label", "ФИО"}, {"text", "Иванова Анна Петровна"}})["ok"], true);
  EXPECT_EQ(tool("browser_type", {{"label", "почта"}, {"text", "anna@example.ru"}})["ok"], true);
  EXPECT_EQ(tool("browser_type", {{"test_id", "phone"}, {"text", "+7 900 000-00-00"}})["ok"], true);
  auto refused = tool("browser_type", {{"label", "Паспорт"}, {"text", "4500 000000"}});
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  auto out = tool("browser_extract", {{"selector", "#out"}});
  ASSERT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(json::parse(out["data"]["values"][0].get<std::string>()),
            json({{"fio", "Иванова Анна Петровна"}, {"mail", "anna@example.ru"}, {"phone", "+7 900 000-00-00"}}));

  // The pane's page area reaches down to the window's bottom, not a strip under its toolbar.
  const double area = app.js("return document.querySelector('.browser-area').getBoundingClientRect().height").get<double>();
  const double column = app.js("return document.querySelector('.browser-column').getBoundingClientRect().height").get<double>();
  EXPECT_GT(area, column - 80) << area << " of " << column;
  // A person sees the page's own bottom line at the foot of the window, to the right of the chat.
  auto bottom_text = [&] {
    velora_testing::Picture shot(app.screen_shot("form-filled-by-label"));
    // The window is what is not the screen's black around it.
    int left = shot.width(), top = shot.height(), right = 0, bottom = 0;
    for (int y = 0; y < shot.height(); y += 2) {
      for (int x = 0; x < shot.width(); x += 2) {
        auto c = shot.at(x, y);
        if (c[0] + c[1] + c[2] == 0) continue;
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
    int n = 0;
    for (int y = top + (bottom - top) * 85 / 100; y < bottom - 2; ++y) {
      for (int x = left + (right - left) * 6 / 10; x < right - 2; ++x) {
        auto c = shot.at(x, y);
        n += c[0] < 80 && c[1] < 80 && c[2] < 80;
      }
    }
    return n;
  };
  EXPECT_TRUE(Driver::wait_for([&] { return bottom_text() > 30; }, 20s)) << bottom_text();
}

// The pane's toolbar walked with clicks as a person does, in the dark theme: the empty pane shows its
// own hint in the theme's colours (the native view stays out of it) with «Обновить» off; «Вперёд» is
// off on the empty pane, on the first page and on the newest one, and on only after going back; a
// move with nothing that way ends at once, so the toolbar never stays grey with its reload icon
// spinning.
TEST(InAppBrowserE2E, ForwardIsOnOnlyWithAPageAheadAndTheToolbarNeverStaysGrey) {
  velora_testing::AppSession app(velora_testing::AppOptions{.suite = "in-app-browser-toolbar", .language = "ru"});
  VELORA_E2E_REQUIRE_STARTED(velora_testing::start_signed_in(app));
  ASSERT_TRUE(velora_testing::skip_onboarding(app));
  Page page;
  ASSERT_TRUE(app.wait_js("!!localStorage.getItem('velora-active-chat')", 30s));
  const std::string chat = app.js("return localStorage.getItem('velora-active-chat')").get<std::string>();
  // Which of «Назад», «Вперёд», «Обновить» are off, whether the reload icon spins, and the address.
  const auto toolbar = [&](const char* back = "Назад", const char* forward = "Вперёд", const char* reload = "Обновить") {
    return app.js(std::string("const b = (n) => document.querySelector('.browser-toolbar button[aria-label=\"' + n + '\"]');") +
                  "const i = document.querySelector('.browser-address input'); if (!b('" + back + "') || !i) return null;"
                  " return {back: b('" + back + "').disabled, forward: b('" + forward + "').disabled, reload: b('" + reload + "').disabled,"
                  " spinning: !!b('" + reload + "').querySelector('.spin'), address: i.value};");
  };
  const auto shows = [&](const std::string& address, bool back_off, bool forward_off) {
    return Driver::wait_for(
        [&] {
          const json t = toolbar();
          return t.is_object() && t["address"] == address && t["back"] == back_off && t["forward"] == forward_off && t["reload"] == false &&
                 t["spinning"] == false && app.ipc("browser_panel_status", {{"chatId", chat}})["value"]["loaded"] == true;
        },
        30s);
  };
  // The screen shows the page the toolbar names: the first page is the page's blue over most of
  // the pane, the form page has none of it.
  const auto screen_shows = [&](const std::string& name, bool blue_page) {
    return Driver::wait_for(
        [&] {
          velora_testing::Picture shot(app.screen_shot(name));
          int blue = 0;
          for (int y = 0; y < shot.height(); y += 4) {
            for (int x = shot.width() / 2; x < shot.width(); x += 4) {
              auto c = shot.at(x, y);
              blue += std::abs(c[0] - 42) < 12 && std::abs(c[1] - 108) < 12 && std::abs(c[2] - 214) < 12;
            }
          }
          return blue_page ? blue > 2000 : blue == 0;
        },
        30s);
  };
  const auto open = [&](const std::string& address) {
    const std::string field = ".browser-address input";
    app.js("const i = document.querySelector('.browser-address input'); i.focus(); i.select(); return 1;");
    ASSERT_TRUE(app.type(field, address + velora_testing::AppSession::kEnter)) << address;
  };

  // The dark theme, from the settings as a person picks it.
  ASSERT_TRUE(app.click(".titlebar-menu .titlebar-button"));
  ASSERT_TRUE(app.wait_js("!!document.querySelector('.titlebar-menu-list')"));
  ASSERT_EQ(app.js("const b = [...document.querySelectorAll('.titlebar-menu-list [role=menuitem]')].find(e => e.textContent.trim() === 'Настройки');"
                   " if (!b) return false; b.click(); return true;"),
            true);
  ASSERT_TRUE(app.wait_js("!!document.querySelector(\".settings-window select[aria-label='Тема']\")")) << app.text();
  app.js("const s = document.querySelector(\".settings-window select[aria-label='Тема']\"); s.value = 'dark';"
         " s.dispatchEvent(new Event('change', {bubbles: true})); return 1;");
  ASSERT_TRUE(app.wait_js("document.documentElement.dataset.theme === 'dark'"));
  ASSERT_TRUE(app.click(".settings-close"));
  ASSERT_TRUE(app.wait_js("!document.querySelector('.settings-window')"));

  ASSERT_TRUE(app.click("[aria-label=\"Открыть встроенный браузер\"]"));
  ASSERT_TRUE(app.wait_js("!!document.querySelector('.browser-pane .browser-toolbar')", 20s)) << app.text();
  EXPECT_EQ(toolbar()["forward"], true) << toolbar().dump();
  EXPECT_EQ(toolbar()["back"], true) << toolbar().dump();

  // The pane before any page: «Обновить» off, the pane's hint, and on the screen the theme's dark
  // pane under the toolbar, not the native view's white page over it.
  EXPECT_EQ(toolbar()["reload"], true) << toolbar().dump();
  EXPECT_EQ(app.text_content(".browser-pane .browser-loading"), "Введите адрес или запрос");
  {
    const auto window = velora_testing::AppSession::window_id("VELORA");
    const auto geometry = velora_testing::run_output({"xdotool", "getwindowgeometry", "--shell", window}).value_or("");
    const auto field = [&](const std::string& key) {
      const auto at = geometry.find(key + "=");
      return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + key.size() + 1));
    };
    const json area = app.js("const r = document.querySelector('.browser-area').getBoundingClientRect();"
                             " return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];");
    ASSERT_TRUE(area.is_array()) << area.dump();
    const int x0 = field("X") + area[0].get<int>(), y0 = field("Y") + area[1].get<int>(), w = area[2], h = area[3];
    // Near-white pixels over the pane's area, a grid of every fourth one; the native view, had it
    // covered the pane, would be nearly all of them. Waited on, for the screen to show the theme.
    double white = 1;
    EXPECT_TRUE(Driver::wait_for(
        [&] {
          velora_testing::Picture shot(app.screen_shot("toolbar-0-empty-pane-dark-ru"));
          long all = 0, light = 0;
          for (int y = y0; y < y0 + h; y += 4) {
            for (int x = x0; x < x0 + w; x += 4) {
              const auto c = shot.at(x, y);
              ++all;
              light += c[0] > 200 && c[1] > 200 && c[2] > 200;
            }
          }
          white = all ? static_cast<double>(light) / all : 1;
          return all > 0 && white < 0.02;
        },
        20s))
        << "near-white share " << white << " over " << area.dump() << " at " << geometry;
  }

  // The first page: nowhere to go either way.
  open(page.url());
  ASSERT_TRUE(shows(page.url(), true, true)) << toolbar().dump();
  EXPECT_TRUE(screen_shows("toolbar-1-first-page-ru", true));
  // Asked to go forward anyway (as the old toolbar let one press it), the pane answers at once and
  // keeps its page shown as loaded.
  EXPECT_EQ(app.ipc("browser_panel_navigate", {{"chatId", chat}, {"action", "forward"}}, 5s), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(app.ipc("browser_panel_status", {{"chatId", chat}})["value"]["loaded"], true);

  // A second page: back is on, forward still off.
  open(page.url() + "form");
  ASSERT_TRUE(shows(page.url() + "form", false, true)) << toolbar().dump();
  // Back: the first page again, with the second ahead.
  ASSERT_TRUE(app.click(".browser-toolbar button[aria-label=\"Назад\"]"));
  ASSERT_TRUE(shows(page.url(), true, false)) << toolbar().dump();
  EXPECT_TRUE(screen_shows("toolbar-2-went-back-ru", true));
  // Forward: the second page, nothing ahead any more.
  ASSERT_TRUE(app.click(".browser-toolbar button[aria-label=\"Вперёд\"]"));
  ASSERT_TRUE(shows(page.url() + "form", false, true)) << toolbar().dump();
  // Reload keeps where the history stands.
  ASSERT_TRUE(app.click(".browser-toolbar button[aria-label=\"Обновить\"]"));
  ASSERT_TRUE(shows(page.url() + "form", false, true)) << toolbar().dump();
  EXPECT_TRUE(screen_shows("toolbar-3-forward-again-ru", false));

  // The agent's forward with nothing ahead answers the page as it stands, without waiting for a load.
  json request = {{"name", "browser_forward"}, {"args", json::object()}, {"browser_session_id", chat},
                  {"call_id", "e2e-forward"}, {"task_id", "e2e"}};
  auto answer = app.ipc("execute_tool", {{"request", request}}, 10s);
  EXPECT_EQ(answer["value"]["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"]["data"]["title"], "Анкета") << answer.dump();

  // English: the same buttons under their English names, in the same states.
  app.js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(app.wait_js("document.documentElement.lang === 'en'"));
  ASSERT_TRUE(app.click(".browser-toolbar button[aria-label=\"Back\"]"));
  EXPECT_TRUE(Driver::wait_for(
      [&] {
        const json t = toolbar("Back", "Forward", "Reload");
        return t.is_object() && t["address"] == page.url() && t["back"] == true && t["forward"] == false && t["reload"] == false;
      },
      30s))
      << toolbar("Back", "Forward", "Reload").dump();
  EXPECT_TRUE(screen_shows("toolbar-4-went-back-en", true));
}

// A page that writes what could end a string or a script reaches the main page as it stands: the
// same answer, in the JSON library's own form, with nothing of the page run in the main page,
// whether its text goes there as written (mostly Cyrillic) or in ASCII escapes (mostly Latin).
TEST(InAppBrowserE2E, AHostilePageReadArrivesAsThePageWroteIt) {
  velora_testing::AppSession app(velora_testing::AppOptions{.suite = "in-app-browser-hostile", .backend = false, .keyring = false});
  auto why = app.start();
  if (velora_testing::AppSession::missing_tool(why)) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");
  Page page;
  auto request = [&](const std::string& name, json args, const std::string& id) {
    return json{{"name", name}, {"args", std::move(args)}, {"browser_session_id", "e2e-hostile"},
                {"call_id", id}, {"task_id", "e2e"}};
  };
  const struct {
    std::string path;
    std::vector<std::string> labels;
    std::string text;
  } pages[] = {
      {"hostile",
       {"\"));window.__pwned=1;//", "обратная \\ черта и \"кавычки\"", "</script><script>window.__pwned=1</script>"},
       "управляющий знак \x01 и табуляция конец"},
      {"hostile-latin",
       {"\"));window.__pwned=1;//", "back \\ slash and \"quotes\", naïve 😀", "</script><script>window.__pwned=1</script>"},
       "a control character \x01 and a tab end of the line"},
  };
  double id = 6e12;
  for (const auto& p : pages) {
    SCOPED_TRACE(p.path);
    auto opened = app.ipc("execute_tool", {{"request", request("browser_open", {{"url", page.url() + p.path}}, "open-" + p.path)}});
    ASSERT_EQ(opened["value"]["ok"], true) << opened.dump();
    const std::string text =
        value_text(app, "execute_tool", {{"request", request("browser_get_page", {{"max_elements", 50}}, "read-" + p.path)}}, id++);
    const auto as_received = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(as_received["ok"], true) << text;
    const auto& data = as_received["data"];
    // Written as the library writes the value (keys in order, its escapes): the answer as it always was.
    EXPECT_EQ(data.dump(), json::parse(data.dump()).dump()) << text;
    EXPECT_EQ(data["title"], kHostileTitle);
    std::vector<std::string> labels;
    for (const auto& e : data["elements"]) labels.push_back(e["label"].get<std::string>());
    EXPECT_EQ(labels, p.labels) << text;
    EXPECT_NE(data["text"].get<std::string>().find(p.text), std::string::npos) << text;
  }
  EXPECT_EQ(app.js("return typeof window.__pwned"), "undefined");
}

// A heavy day under a descriptor limit of 256: sixty chats open their panes one after another. Only
// so many views stay alive (each one a web process); the program stays up, and the first chat's page
// comes back when its pane is shown again and when the agent reads it.
TEST(InAppBrowserE2E, SixtyPanesUnderADescriptorLimitOf256LeaveTheProgramRunning) {
  // The program starts with a soft limit of 256 under a higher hard one, and raises its own.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  rlimit low = own;
  low.rlim_cur = std::min<rlim_t>(own.rlim_cur, 256);
  ::setrlimit(RLIMIT_NOFILE, &low);
  velora_testing::AppSession app(velora_testing::AppOptions{.suite = "in-app-browser-limit", .backend = false, .keyring = false});
  auto why = app.start();
  ::setrlimit(RLIMIT_NOFILE, &own);
  if (velora_testing::AppSession::missing_tool(why)) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");
  const pid_t pid = app.program_pid();
  ASSERT_GT(pid, 0);
  rlimit started{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &started), 0);
  EXPECT_EQ(started.rlim_cur, own.rlim_max);
  // Then the limit of the day: 256, hard too, so it cannot be raised.
  const rlimit tight{256, 256};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  auto descriptors = [&] {
    long n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  };

  Page page;
  long most = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string chat = "pane-" + std::to_string(i);
    SCOPED_TRACE(chat);
    // The pane as the page opens it beside the chat, then the person moves on to the next chat.
    ASSERT_EQ(app.ipc("browser_panel_open", {{"chatId", chat}, {"url", page.url()}}, 30s),
              json({{"ok", true}, {"value", nullptr}}));
    ASSERT_EQ(app.ipc("browser_panel_set_bounds", {{"chatId", chat}, {"bounds", json::array({520, 60, 480, 500})}})["ok"],
              true);
    ASSERT_EQ(app.ipc("browser_panel_hide", {{"chatId", chat}})["ok"], true);
    ASSERT_EQ(::kill(pid, 0), 0) << "the program is gone";
    most = std::max(most, descriptors());
  }
  EXPECT_LT(most, 256);
  EXPECT_TRUE(app.traced("живых окон браузера не больше 12"));

  // The first chat's pane is shown again: its page comes back and the agent reads it.
  ASSERT_EQ(app.ipc("browser_panel_show", {{"chatId", "pane-0"}}), json({{"ok", true}, {"value", nullptr}}));
  ASSERT_EQ(app.ipc("browser_panel_set_bounds", {{"chatId", "pane-0"}, {"bounds", json::array({520, 60, 480, 500})}}),
            json({{"ok", true}, {"value", nullptr}}));
  // The person sees it loaded, then the agent reads it.
  ASSERT_TRUE(Driver::wait_for(
      [&] { return app.ipc("browser_panel_status", {{"chatId", "pane-0"}})["value"]["loaded"] == true; }, 30s));
  json request = {{"name", "browser_get_page"}, {"args", json::object()}, {"browser_session_id", "pane-0"},
                  {"call_id", "e2e-limit-read"}, {"task_id", "e2e"}};
  auto answer = app.ipc("execute_tool", {{"request", request}}, 30s);
  ASSERT_EQ(answer["value"]["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"]["data"]["title"], "Страница для агента");
  // And a chat whose view was closed long ago is read by the agent straight away.
  request["browser_session_id"] = "pane-20";
  request["call_id"] = "e2e-limit-read-20";
  answer = app.ipc("execute_tool", {{"request", request}}, 30s);
  ASSERT_EQ(answer["value"]["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"]["data"]["title"], "Страница для агента");
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_LT(descriptors(), 256);
}

// A local HTML file that names no charset reaches the agent, and the person, as the UTF-8 it is;
// one that names its own (windows-1251 here) is read as it says.
TEST(InAppBrowserE2E, ALocalPageWithoutACharsetReadsAsUtf8) {
  velora_testing::AppSession app(velora_testing::AppOptions{.suite = "in-app-browser-charset", .backend = false, .keyring = false});
  auto why = app.start();
  if (velora_testing::AppSession::missing_tool(why)) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");
  struct Case {
    const char* file;
    std::string bytes;
  };
  // «Первая» and «Вторая строка» in windows-1251.
  const std::string cp1251_title = "\xCF\xE5\xF0\xE2\xE0\xFF", cp1251_text = "\xC2\xF2\xEE\xF0\xE0\xFF \xF1\xF2\xF0\xEE\xEA\xE0";
  const std::vector<Case> cases = {
      {"plain.html", "<!doctype html><html><head><title>Первая</title></head><body style=\"font:40px sans-serif\">"
                     "<p>Вторая строка</p></body></html>"},
      {"declared.html", "<!doctype html><html><head><meta charset=\"windows-1251\"><title>" + cp1251_title +
                            "</title></head><body style=\"font:40px sans-serif\"><p>" + cp1251_text + "</p></body></html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = app.home() / c.file;
    std::ofstream(path, std::ios::binary) << c.bytes;
    const std::string chat = std::string("charset-") + c.file;
    const std::string url = "file://" + path.string();
    ASSERT_EQ(app.ipc("browser_panel_open", {{"chatId", chat}, {"url", url}}), json({{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(app.wait_js("(window.__E2E__.events || []).some(e => e.name === 'browser-panel-state' && e.payload.chatId === " +
                                json(chat).dump() + " && e.payload.loaded)",
                            30s));
    app.ipc("browser_panel_set_bounds", {{"chatId", chat}, {"bounds", json::array({520, 60, 480, 500})}});
    json request = {{"name", "browser_get_page"}, {"args", json::object()}, {"browser_session_id", chat},
                    {"call_id", std::string("e2e-charset-") + c.file}, {"task_id", "e2e"}};
    auto answer = app.ipc("execute_tool", {{"request", request}});
    ASSERT_EQ(answer["value"]["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"]["data"]["title"], "Первая") << answer.dump();
    EXPECT_NE(answer["value"]["data"]["text"].get<std::string>().find("Вторая строка"), std::string::npos) << answer.dump();
    app.screen_shot(std::string("charset-") + c.file);
    EXPECT_EQ(app.ipc("browser_panel_destroy", {{"chatId", chat}}), json({{"ok", true}, {"value", nullptr}}));
  }
}

}  // namespace
