// The main window's start in the real program under Xvfb, against the fake backend: signing in
// with an e-mail code through the first-run frames, the guest account with no click, the offline
// start that signs in by itself once the backend is back, and English kept over a restart. Each
// scenario is its own program start; every step leaves a screenshot under
// test-artifacts/main-window/ and is checked not to be a blank screen.

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "fake_backend/fake_backend.hpp"
#include "velora_testing/shell_driver.hpp"
#include "velora_testing/temp_home.hpp"

using namespace velora_testing::shell_driver;

namespace {

const std::string kElement = "element-6066-11e4-a52e-4f735466cecf";

std::filesystem::path artifacts() {
  auto dir = std::filesystem::path(VELORA_BINARY_DIR) / "test-artifacts" / "main-window";
  std::filesystem::create_directories(dir);
  return dir;
}

// Standard deviation of the grey level over the whole screen: a blank or single-colour screen is 0.
double spread(const std::filesystem::path& png) {
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pix) return 0;
  const int n = gdk_pixbuf_get_n_channels(pix), stride = gdk_pixbuf_get_rowstride(pix);
  const int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix);
  const guchar* px = gdk_pixbuf_read_pixels(pix);
  double sum = 0, sq = 0;
  long count = 0;
  for (int y = 0; y < h; y += 2) {
    for (int x = 0; x < w; x += 2, ++count) {
      const guchar* p = px + y * stride + x * n;
      const double grey = (p[0] + p[1] + p[2]) / 3.0;
      sum += grey;
      sq += grey * grey;
    }
  }
  g_object_unref(pix);
  if (count == 0) return 0;
  const double mean = sum / count;
  return std::sqrt(std::max(0.0, sq / count - mean * mean));
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class MainWindowE2E : public ::testing::Test {
 protected:
  std::unique_ptr<velora_testing::TempHome> home;
  std::unique_ptr<velora_testing::FakeBackend> backend;
  std::unique_ptr<Driver> driver;

  void SetUp() override {
    home = std::make_unique<velora_testing::TempHome>();
    backend = std::make_unique<velora_testing::FakeBackend>();
    ::setenv("VELORA_BACKEND_URL", backend->base_url().c_str(), 1);
    // A Russian desktop: the interface follows the system language until the user picks one.
    ::setenv("LANGUAGE", "ru", 1);
    ::setenv("LANG", "ru_RU.UTF-8", 1);
  }

  void TearDown() override {
    driver.reset();
    backend.reset();
    ::unsetenv("VELORA_BACKEND_URL");
    ::unsetenv("LANGUAGE");
    home.reset();
  }

  // A login keyring with an empty password on the driver's session bus, so a sign-in is stored.
  std::string start_keyring() { return velora_testing::shell_driver::start_keyring(home->path()); }

  // Starts the program; an empty text when it runs, else why not (GTEST_SKIP for missing tools).
  std::string launch(bool keyring, const std::vector<std::string>& args = {}) {
    driver.reset();
    driver = std::make_unique<Driver>();
    std::string reason = driver->start_peers();
    if (reason.empty() && keyring) reason = start_keyring();
    if (reason.empty()) reason = driver->start_session(VELORA_EXECUTABLE, args);
    if (reason.empty() && !driver->wait_page(60s)) reason = "the main page did not load";
    return reason;
  }

  json js(const std::string& code) const { return driver->script(code); }
  bool wait_js(const std::string& condition, std::chrono::milliseconds limit = 20s) const {
    return Driver::wait_for([&] { return js("return !!(" + condition + ")") == true; }, limit);
  }
  std::string text_of(const std::string& css) const {
    auto v = js("const e = document.querySelector(" + json(css).dump() + "); return e ? e.textContent : null");
    return v.is_string() ? v.get<std::string>() : "";
  }

  // Types as the keyboard would, so the page's own input handlers run.
  void type_into(const std::string& css, const std::string& text) const {
    auto found = driver->webdriver("POST", "/element", {{"using", "css selector"}, {"value", css}});
    ASSERT_TRUE(found.is_object() && found.contains(kElement)) << css << ": " << found.dump();
    auto typed = driver->webdriver("POST", "/element/" + found[kElement].get<std::string>() + "/value", {{"text", text}});
    ASSERT_TRUE(typed.is_null()) << typed.dump();
  }
  void click(const std::string& css) const {
    auto found = driver->webdriver("POST", "/element", {{"using", "css selector"}, {"value", css}});
    ASSERT_TRUE(found.is_object() && found.contains(kElement)) << css << ": " << found.dump();
    auto clicked = driver->webdriver("POST", "/element/" + found[kElement].get<std::string>() + "/click");
    ASSERT_TRUE(clicked.is_null()) << clicked.dump();
  }

  // The screen as a person sees it, kept as an artifact and checked not to be one flat colour.
  void shot(const std::string& name) const {
    std::this_thread::sleep_for(600ms);  // past the boot curtain's fade
    auto path = artifacts() / (name + ".png");
    std::string cmd = "import -window root " + path.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "import failed for " << name;
    EXPECT_GT(spread(path), 8.0) << name << " looks uniform";
  }

  std::string trace() const { return read_text(home->path() / ".velora" / "logs" / "native-trace.log"); }

  static bool missing_tool(const std::string& reason) { return reason.find("not installed") != std::string::npos; }
};

TEST_F(MainWindowE2E, EmailCodeThroughTheFirstRunFrames) {
  if (!on_path("import")) GTEST_SKIP() << "import is not installed";
  backend->set_config({{"signup", {{"guestEnabled", false}}}});
  auto reason = launch(true);
  if (missing_tool(reason)) GTEST_SKIP() << reason;
  ASSERT_EQ(reason, "");

  ASSERT_TRUE(wait_js("document.querySelector('.signin-screen[data-step=email]')", 30s));
  EXPECT_EQ(text_of(".signin-heading"), "ВЕЛОРА");
  EXPECT_TRUE(wait_js("document.querySelector('input[name=email]')"));
  EXPECT_EQ(text_of(".signin-form button[type=submit]"), "Получить код");
  EXPECT_EQ(text_of(".signin-guest"), "");
  shot("1-1-signin");

  type_into("input[name=email]", "new@velora.test");
  click(".signin-form button[type=submit]");
  ASSERT_TRUE(wait_js("document.querySelector('.signin-local-code')"));
  const auto code = backend->last_code("new@velora.test");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(text_of(".signin-local-code"), "Локальная сборка без почты: код " + *code);
  EXPECT_EQ(text_of(".signin-heading"), "Введите код из письма");
  shot("1-2-code");

  type_into("input[name=code]", *code);
  ASSERT_TRUE(wait_js("document.querySelector('.first-run[data-frame=intro]')", 20s)) << text_of("body");
  EXPECT_EQ(text_of(".first-run h1"), "Познакомьтесь с ВЕЛОРОЙ");
  EXPECT_NE(text_of(".first-run-consent").find("ред. 2026-01 · 2026-01"), std::string::npos);
  shot("1-3-intro");

  click(".first-run-actions .button-primary");
  ASSERT_TRUE(wait_js("document.querySelector('.first-run[data-frame=access]')"));
  EXPECT_EQ(text_of(".first-run h1"), "Разрешить ВЕЛОРЕ управлять компьютером?");
  EXPECT_EQ(backend->count("/me/legal-acceptance"), 1u);
  shot("1-4-access");

  click(".first-run-actions .button-primary");
  ASSERT_TRUE(wait_js("document.querySelector('.desktop-shell .chat-greeting')"));
  EXPECT_EQ(text_of(".chat-greeting p"),
            "Привет, я ВЕЛОРА. Выполняю задачи на вашем компьютере: файлы, таблицы, документы, сайты.");
  EXPECT_EQ(js("return localStorage.getItem('velora-computer-consent')"), "granted");
  EXPECT_EQ(js("return localStorage.getItem('velora-last-account')"), "email");
  shot("1-5-workspace");
}

TEST_F(MainWindowE2E, GuestWithoutAClickAndAStartAtLoginStaysInTheTray) {
  if (!on_path("import")) GTEST_SKIP() << "import is not installed";
  backend->set_legal({{"accepted", true}, {"previously_accepted", true}});
  auto reason = launch(true);
  if (missing_tool(reason)) GTEST_SKIP() << reason;
  ASSERT_EQ(reason, "");

  ASSERT_TRUE(wait_js("document.querySelector('.desktop-shell')", 30s)) << text_of("body");
  auto session = js("return window.__VELORA_MAIN_E2E__.session()");
  EXPECT_EQ(session["phase"], "signed_in") << session.dump();
  EXPECT_EQ(session["guest"], true) << session.dump();
  EXPECT_EQ(backend->count("/auth/guest"), 1u);
  EXPECT_EQ(text_of(".titlebar-product"), "ВЕЛОРА");
  shot("2-1-guest-workspace");
  ASSERT_TRUE(Driver::wait_for([&] { return trace().find("launch: surface=main phase=signed_in") != std::string::npos; }, 10s))
      << trace();

  // The same user started at login: the session is restored and no window shows.
  reason = launch(true, {"--autostart"});
  ASSERT_EQ(reason, "");
  ASSERT_TRUE(wait_js("window.__VELORA_MAIN_E2E__ && window.__VELORA_MAIN_E2E__.session().phase === 'signed_in'", 30s));
  ASSERT_TRUE(Driver::wait_for([&] { return trace().find("launch: surface=tray phase=signed_in") != std::string::npos; }, 10s))
      << js("return window.__VELORA_MAIN_E2E__.session()").dump() << "\n" << text_of("body") << "\n" << trace().substr(trace().size() > 3000 ? trace().size() - 3000 : 0);
  EXPECT_EQ(backend->count("/auth/guest"), 1u) << "the stored guest session is reused";
  // WebDriver shows the window it drives, so the window itself cannot prove the tray here: the
  // page's own decision in the trace does, and the launch watchdog stays quiet.
  EXPECT_EQ(trace().find("watchdog: запуск не решён"), std::string::npos);
  shot("2-2-autostart-tray");
}

TEST_F(MainWindowE2E, OfflineStartSignsInByItselfOnceTheBackendIsBack) {
  if (!on_path("import")) GTEST_SKIP() << "import is not installed";
  backend->set_legal({{"accepted", true}, {"previously_accepted", true}});
  auto reason = launch(true);
  if (missing_tool(reason)) GTEST_SKIP() << reason;
  ASSERT_EQ(reason, "");
  ASSERT_TRUE(wait_js("document.querySelector('.desktop-shell')", 30s)) << text_of("body");
  ASSERT_TRUE(wait_js("window.__VELORA_MAIN_E2E__.session().phase === 'signed_in'"));

  // The backend goes away; the page starts again with the stored session.
  backend->set_offline(true);
  js("location.reload(); return 1;");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(driver->wait_page(30s));
  ASSERT_TRUE(wait_js("document.querySelector('.status-banner.offline')", 30s))
      << js("return window.__VELORA_MAIN_E2E__.session()").dump() << "\n" << text_of("body") << "\n"
      << trace().substr(trace().size() > 4000 ? trace().size() - 4000 : 0);
  EXPECT_EQ(text_of(".status-banner-text"),
            "Не удаётся связаться с сервером ВЕЛОРЫ. Проверьте интернет или VPN — продолжу сама, как только связь появится.");
  EXPECT_EQ(js("return document.querySelector('.chat-column').dataset.composerLocked"), "true");
  EXPECT_EQ(js("return document.querySelector('.composer-input').disabled"), true);
  // The locked composer says why in its own field.
  EXPECT_EQ(js("return document.querySelector('.composer-input').placeholder"), "Нет связи с сервером — задачу отправить не получится");
  shot("3-1-offline");

  backend->set_offline(false);
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_js("window.__VELORA_MAIN_E2E__.session().phase === 'signed_in' && !document.querySelector('.status-banner.offline')", 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - back, 25s);
  EXPECT_EQ(js("return document.querySelector('.composer-input').disabled"), false);
  EXPECT_EQ(backend->count("/auth/guest"), 1u) << "the stored session came back, no new guest";
  shot("3-2-back-online");
}

TEST_F(MainWindowE2E, EnglishSurvivesARestart) {
  if (!on_path("import")) GTEST_SKIP() << "import is not installed";
  backend->set_config({{"signup", {{"guestEnabled", false}}}});
  auto reason = launch(false);
  if (missing_tool(reason)) GTEST_SKIP() << reason;
  ASSERT_EQ(reason, "");
  ASSERT_TRUE(wait_js("document.querySelector('.signin-screen')", 30s));
  EXPECT_EQ(text_of(".signin-lead"), "Помощница, которая делает задачи на вашем компьютере");
  js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
  EXPECT_EQ(text_of(".signin-heading"), "VELORA");
  std::this_thread::sleep_for(2s);  // the web view writes its storage to disk on a timer

  reason = launch(true);
  ASSERT_EQ(reason, "");
  ASSERT_TRUE(wait_js("document.querySelector('.signin-screen')", 30s));
  EXPECT_EQ(js("return document.documentElement.lang"), "en");
  EXPECT_EQ(text_of(".signin-heading"), "VELORA");
  EXPECT_EQ(text_of(".signin-lead"), "An assistant that does tasks on your computer");
  EXPECT_EQ(text_of(".signin-form button[type=submit]"), "Get a code");
  shot("4-1-signin-english");

  // The first-run frames and the workspace in English too.
  type_into("input[name=email]", "en@velora.test");
  click(".signin-form button[type=submit]");
  ASSERT_TRUE(wait_js("document.querySelector('.signin-local-code')"));
  type_into("input[name=code]", backend->last_code("en@velora.test").value_or(""));
  ASSERT_TRUE(wait_js("document.querySelector('.first-run[data-frame=intro]')"));
  EXPECT_EQ(text_of(".first-run h1"), "Meet VELORA");
  shot("4-2-intro-english");
  click(".first-run-actions .button-primary");
  ASSERT_TRUE(wait_js("document.querySelector('.first-run[data-frame=access]')"));
  EXPECT_EQ(text_of(".first-run h1"), "Allow VELORA to control the computer?");
  shot("4-3-access-english");
  click(".first-run-actions .button-primary");
  ASSERT_TRUE(wait_js("document.querySelector('.desktop-shell .chat-greeting')"));
  EXPECT_EQ(js("return /[а-яё]/i.test(document.querySelector('.desktop-shell').textContent)"), false);
  shot("4-4-workspace-english");
}

}  // namespace
