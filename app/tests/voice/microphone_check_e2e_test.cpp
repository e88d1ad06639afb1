// The microphone check of Настройки → Голос in the real program under Xvfb, walked as a person
// does: on this machine as it is, with no microphone, the check says none was found; with the
// suites' mock microphone (a tone) it says the microphone works; on a stream that carries only
// silence it says nothing was heard. In Russian and in English; never the start note again as if
// nothing had happened. Screenshots under test-artifacts/microphone-check/.

#include <gtest/gtest.h>

#include <cstdlib>

#include "velora_testing/app_test.hpp"

namespace {

using velora_testing::AppOptions;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The program of this test meets the machine's own devices, not the suites' mock microphone.
struct NoMockMicrophone {
  NoMockMicrophone() { ::setenv("VELORA_E2E_MOCK_MICROPHONE", "0", 1); }
  ~NoMockMicrophone() { ::setenv("VELORA_E2E_MOCK_MICROPHONE", "1", 1); }
};

class MicrophoneCheckE2E : public velora_testing::AppTest<> {
 protected:
  MicrophoneCheckE2E() : AppTest(AppOptions{.suite = "microphone-check", .language = "ru"}) {}

  // Настройки → Голос from the title-bar menu, as a user goes; the menu is opened again while the
  // window settles.
  void open_voice(const std::string& settings_label) const {
    ASSERT_TRUE(wait_for(
        [&] {
          if (js("return !!document.querySelector('.titlebar-menu-list')") != true) app.click(".titlebar-menu .titlebar-button");
          return js("const b = [...document.querySelectorAll('.titlebar-menu-list [role=menuitem]')].find(e => e.textContent.trim() === " +
                    json(settings_label).dump() + "); if (!b) return false; b.click(); return true;") == true;
        },
        20s));
    ASSERT_TRUE(wait_js("document.querySelector('.settings-tab[data-section=voice]')"));
    click(".settings-tab[data-section=voice]");
    ASSERT_TRUE(wait_js("document.querySelector('.settings-window .settings-test button')", 30s)) << text_of(".settings-window");
  }
  void close_settings() const {
    click(".settings-close");
    ASSERT_TRUE(wait_js("!document.querySelector('.settings-window')"));
  }
  std::string note() const { return text_of(".settings-test .settings-row-note"); }
  // A microphone that carries only silence: the page's stream is an audio graph that plays a tone
  // at no volume, a fresh one for every check (a check's end stops its stream's tracks). The page
  // keeps it until it is loaded again.
  void silent_microphone() const {
    js("navigator.mediaDevices.getUserMedia = async () => { const ctx = new AudioContext({sampleRate: 16000});"
       " const tone = ctx.createOscillator(), mute = ctx.createGain(); mute.gain.value = 0;"
       " const sink = ctx.createMediaStreamDestination(); tone.connect(mute).connect(sink); tone.start(); return sink.stream; }; return 1;");
  }
  // «Проверить» pressed; the check listens (its ten seconds), then the row's note is its verdict.
  void check(const std::string& start, const std::string& verdict) const {
    ASSERT_EQ(text_of(".settings-test button"), start);
    click(".settings-test button");
    EXPECT_TRUE(wait_for([&] { return note() == verdict && text_of(".settings-test button") == start; }, 40s))
        << "the row says: " << note();
  }
};

TEST_F(MicrophoneCheckE2E, OnAMachineWithoutAMicrophoneTheCheckSaysNoneWasFound) {
  std::string started;
  {
    NoMockMicrophone machine_as_it_is;
    started = start_signed_in();
  }
  VELORA_E2E_REQUIRE_STARTED(started);
  ASSERT_TRUE(velora_testing::skip_onboarding(app));
  open_voice("Настройки");
  EXPECT_EQ(note(), "Скажите что-нибудь — полоска покажет уровень звука.");
  check("Проверить", "Микрофон не найден");
  EXPECT_TRUE(js("return !!document.querySelector('.settings-test.settings-row-warn')").get<bool>());
  shot("1-no-microphone-ru");
  close_settings();

  js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
  open_voice("Settings");
  check("Test", "No microphone found");
  shot("2-no-microphone-en");
}

TEST_F(MicrophoneCheckE2E, ACheckThatHeardSoundOrSilenceSaysWhich) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in());
  ASSERT_TRUE(velora_testing::skip_onboarding(app));
  open_voice("Настройки");
  // The suites' mock microphone plays a tone.
  check("Проверить", "Микрофон работает — звук слышно.");
  EXPECT_FALSE(js("return !!document.querySelector('.settings-test.settings-row-warn')").get<bool>());
  shot("3-heard-ru");

  silent_microphone();
  check("Проверить", "Звука не слышно — проверьте микрофон в системе.");
  shot("4-silent-ru");
  close_settings();

  js("window.__VELORA_MAIN_E2E__.setLanguage('en'); return 1;");
  ASSERT_TRUE(wait_js("document.documentElement.lang === 'en'"));
  open_voice("Settings");
  silent_microphone();
  check("Test", "No sound heard — check the microphone in the system.");
  shot("5-silent-en");
}

}  // namespace
