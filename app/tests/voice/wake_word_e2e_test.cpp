// The wake word in the real program under Xvfb: the settings' voice section loads its settings,
// microphones and status through the six commands, a microphone chosen there is saved, and
// `wake-word.json` appears in the program's configuration folder in this suite's HOME. The
// detector itself ships without its model, so the status stays "disabled".

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "velora_testing/app_test.hpp"

namespace {

using velora_testing::AppOptions;
using velora_testing::AppSession;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WakeWordE2E, VoiceSectionSavesTheChosenMicrophone) {
  ::unsetenv("XDG_CONFIG_HOME");  // the configuration folder under this suite's HOME
  AppSession app{AppOptions{.suite = "wake-word", .language = "ru"}};
  // A microphone ALSA offers in this HOME: a `file` PCM over `null`.
  std::ofstream(app.home() / "silence.raw", std::ios::binary) << std::string(64000, '\0');
  std::ofstream(app.home() / ".asoundrc") << "pcm.velora_mic {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                                          << "  infile \"" << (app.home() / "silence.raw").string()
                                          << "\"\n  format \"raw\"\n}\n";
  VELORA_E2E_REQUIRE_STARTED(velora_testing::start_signed_in(app));

  // As a user goes: the title-bar menu, "Настройки", the tab "Голос". A click that lands while the
  // window is still settling is refused by the driver: it is tried again until the menu opens.
  auto open_settings = [&] {
    app.settle();
    bool opened = velora_testing::shell_driver::Driver::wait_for(
        [&] {
          if (app.js("return !!document.querySelector('.titlebar-menu-list')") != true)
            app.click(".titlebar-menu .titlebar-button");
          return app.js("return !!document.querySelector('.titlebar-menu-list')") == true;
        },
        20s);
    return opened && app.js("const b = [...document.querySelectorAll('.titlebar-menu-list [role=menuitem]')]"
                            ".find(e => e.textContent.trim() === 'Настройки'); if (!b) return false; b.click(); return true;") == true;
  };
  ASSERT_TRUE(open_settings());
  ASSERT_TRUE(app.wait_js("document.querySelector('.settings-tab[data-section=voice]')"));
  ASSERT_TRUE(app.click(".settings-tab[data-section=voice]"));
  const std::string select = "document.querySelector('.settings-window select[aria-label]')";
  ASSERT_TRUE(app.wait_js(select + " && [..." + select + ".options].some(o => o.value === 'alsa:velora_mic')", 30s))
      << app.js("return document.querySelector('.settings-window').textContent");
  EXPECT_EQ(app.js("return document.querySelector('.settings-pane [role=alert], .status-banner.error')"), nullptr);
  EXPECT_EQ(app.js("return " + select + ".value"), "");  // no device chosen yet: the system's

  auto file = app.home() / ".config" / "app.velora.desktop" / "wake-word.json";
  EXPECT_FALSE(std::filesystem::exists(file));
  app.js("const s = " + select + "; s.value = 'alsa:velora_mic'; s.dispatchEvent(new Event('change', {bubbles: true})); return 1;");
  velora_testing::shell_driver::Driver::wait_for([&] { return read(file).find("alsa:velora_mic") != std::string::npos; }, 20s);
  EXPECT_EQ(read(file), "{\n  \"enabled\": false,\n  \"deviceId\": \"alsa:velora_mic\",\n  \"sensitivity\": 50,\n"
                        "  \"logInferences\": false,\n  \"thresholdOverride\": null\n}");
  app.settle();
  app.page_shot("voice-section");  // the page as drawn (a screen grab can lag behind on a busy machine)

  // The section reads the saved choice back after a reopen; the service still says "disabled".
  app.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return 1;");
  ASSERT_TRUE(app.wait_js("!document.querySelector('.settings-window')"));
  ASSERT_TRUE(open_settings());
  ASSERT_TRUE(app.wait_js("document.querySelector('.settings-tab[data-section=voice]')"));
  ASSERT_TRUE(app.click(".settings-tab[data-section=voice]"));
  ASSERT_TRUE(app.wait_js(select + " && " + select + ".value === 'alsa:velora_mic'", 30s));
}

}  // namespace
