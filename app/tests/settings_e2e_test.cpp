// The settings window in the real program under Xvfb, against the fake backend: every section opens
// from the title-bar menu and renders, a build without the mail, bridge, voice and updater commands
// shows those parts as not available with no error, and English chosen in "general" retitles the
// section list at once. One program start; every step leaves a screenshot under
// test-artifacts/settings/ and is checked not to be a blank screen.

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>
#include <cstdio>

#include "fake_backend/fake_backend.hpp"
#include "velora_testing/shell_driver.hpp"
#include "velora_testing/temp_home.hpp"

using namespace velora_testing::shell_driver;

namespace {

const std::string kElement = "element-6066-11e4-a52e-4f735466cecf";

std::filesystem::path artifacts() {
  auto dir = std::filesystem::path(VELORA_BINARY_DIR) / "test-artifacts" / "settings";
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

class SettingsE2E : public ::testing::Test {
 protected:
  std::unique_ptr<velora_testing::TempHome> home;
  std::unique_ptr<velora_testing::FakeBackend> backend;
  std::unique_ptr<Driver> driver;

  void SetUp() override {
    home = std::make_unique<velora_testing::TempHome>();
    backend = std::make_unique<velora_testing::FakeBackend>();
    ::setenv("VELORA_BACKEND_URL", backend->base_url().c_str(), 1);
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

  std::string launch() {
    driver = std::make_unique<Driver>();
    std::string reason = driver->start_peers();
    if (reason.empty()) reason = velora_testing::shell_driver::start_keyring(home->path());
    if (reason.empty()) reason = driver->start_session(VELORA_EXECUTABLE, {});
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
  void click(const std::string& css) const {
    auto found = driver->webdriver("POST", "/element", {{"using", "css selector"}, {"value", css}});
    ASSERT_TRUE(found.is_object() && found.contains(kElement)) << css << ": " << found.dump();
    auto clicked = driver->webdriver("POST", "/element/" + found[kElement].get<std::string>() + "/click");
    ASSERT_TRUE(clicked.is_null()) << clicked.dump();
  }
  // The title-bar menu's item with this label.
  void menu(const std::string& label) const {
    click(".titlebar-menu .titlebar-button");
    ASSERT_TRUE(wait_js("document.querySelector('.titlebar-menu-list')"));
    auto done = js("const b = [...document.querySelectorAll('.titlebar-menu-list [role=menuitem]')].find(e => e.textContent.trim() === " +
                   json(label).dump() + "); if (!b) return false; b.click(); return true;");
    ASSERT_EQ(done, true) << label;
  }
  std::string tabs() const {
    auto v = js("return [...document.querySelectorAll('.settings-tab')].map(t => t.textContent).join('|')");
    return v.is_string() ? v.get<std::string>() : "";
  }

  void shot(const std::string& name) const {
    std::this_thread::sleep_for(500ms);
    auto path = artifacts() / (name + ".png");
    std::string cmd = "import -window root " + path.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "import failed for " << name;
    EXPECT_GT(spread(path), 8.0) << name << " looks uniform";
  }

  // Opens each section by its tab and shoots it; checks the pane shows it with no error.
  void every_section(const std::string& prefix) {
    const std::vector<std::string> ids = {"general", "computer", "voice", "connections", "billing", "about"};
    for (std::size_t i = 0; i < ids.size(); ++i) {
      click(".settings-tab[data-section=" + ids[i] + "]");
      ASSERT_TRUE(wait_js("document.querySelector('.settings-window').dataset.section === '" + ids[i] + "'")) << ids[i];
      EXPECT_EQ(js("return document.querySelector('.settings-tab[aria-selected=true]').dataset.section"), ids[i]);
      EXPECT_EQ(js("return document.querySelector('.settings-pane [role=alert], .status-banner.error')"), nullptr) << ids[i];
      shot(prefix + "-" + std::to_string(i + 1) + "-" + ids[i]);
    }
  }
};

TEST_F(SettingsE2E, EverySectionOpensAndEnglishRetitlesTheTabs) {
  if (!on_path("import")) GTEST_SKIP() << "import is not installed";
  backend->set_legal({{"accepted", true}, {"previously_accepted", true}});
  backend->set_config({{"features", {{"userBrowser", true}}}});
  auto reason = launch();
  if (reason.find("not installed") != std::string::npos) GTEST_SKIP() << reason;
  ASSERT_EQ(reason, "");
  ASSERT_TRUE(wait_js("document.querySelector('.desktop-shell') && window.__VELORA_MAIN_E2E__ && "
                      "window.__VELORA_MAIN_E2E__.session().phase === 'signed_in'",
                      30s))
      << text_of("body");
  ASSERT_TRUE(wait_js("!document.querySelector('.boot-curtain')"));
  shot("0-workspace");

  // From the menu: "Настройки" opens "general", "Подключения", "Тариф и баланс" and "О приложении" their own.
  menu("Подключения");
  ASSERT_TRUE(wait_js("document.querySelector('.settings-window[data-section=connections]')"));
  EXPECT_EQ(tabs(), "Общие|Компьютер|Голос|Подключения|Оплата и расход|О приложении");
  // This build has no mail commands and no extension bridge: both say so, and nothing is an error.
  ASSERT_TRUE(wait_js("document.querySelectorAll('.settings-window .settings-badge').length >= 2"));
  EXPECT_EQ(text_of(".settings-content .settings-group .settings-row-title"), "Подключение почты сейчас недоступно.");
  click(".settings-close");
  ASSERT_TRUE(wait_js("!document.querySelector('.settings-window')"));

  menu("О приложении");
  ASSERT_TRUE(wait_js("document.querySelector('.settings-window[data-section=about]')"));
  EXPECT_EQ(text_of(".settings-updater .settings-row-note"), "Эта сборка обновляется вместе с системой.");
  EXPECT_EQ(js("return document.querySelector('.settings-updater button')"), nullptr);
  js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return 1;");
  ASSERT_TRUE(wait_js("!document.querySelector('.settings-window')"));

  menu("Тариф и баланс");
  ASSERT_TRUE(wait_js("document.querySelector('.settings-window.billing')"));
  click(".settings-close");

  menu("Настройки");
  ASSERT_TRUE(wait_js("document.querySelector('.settings-window[data-section=general]')"));
  every_section("1-ru");

  // English in "general": the tabs take their English titles at once.
  click(".settings-tab[data-section=general]");
  ASSERT_TRUE(wait_js("document.querySelector('.settings-window select[name=language]')"));
  js("const s = document.querySelector('.settings-window select[name=language]'); s.value = 'en';"
     "s.dispatchEvent(new Event('change', {bubbles: true})); return 1;");
  ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
  EXPECT_EQ(tabs(), "General|Computer|Voice|Connections|Billing and usage|About");
  EXPECT_EQ(js("return document.querySelector('.settings-window').getAttribute('aria-label')"), "Settings");
  every_section("2-en");
}

}  // namespace
