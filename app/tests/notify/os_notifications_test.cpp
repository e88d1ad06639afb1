// Desktop notifications on a private session bus that starts no services on demand: without a
// server, then with dunst under Xvfb (its history shows what was shown); the settings program
// found on PATH.

#include "velora_lib/os_notifications.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "velora_platform/notifications.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_testing/x_session.hpp"

namespace fs = std::filesystem;
namespace notes = velora_lib::os_notifications;
using nlohmann::json;
using velora_testing::Child;

namespace {

using Clock = std::chrono::steady_clock;

// A session bus with no service-activation folders: nothing answers until a server is started.
struct PrivateBus {
  fs::path dir;
  Child daemon;
  std::string address;
  explicit PrivateBus(const fs::path& where) : dir(where) {
    fs::path conf = dir / "session.conf";
    std::ofstream(conf) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    daemon = Child({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1"}, true);
    if (auto line = daemon.line(std::chrono::milliseconds(5000))) address = *line;
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
};

TEST(Notifications, EscapesMarkupOfPageText) {
  EXPECT_EQ(notes::plain_body("a < b && c > d"), "a &lt; b &amp;&amp; c > d");
  EXPECT_EQ(notes::plain_body("<b>Встреча</b>"), "&lt;b>Встреча&lt;/b>");
  EXPECT_EQ(notes::plain_body(""), "");
}

TEST(Notifications, WithoutAndWithAServer) {
  velora_testing::TempHome home;
  velora_testing::XSession session(velora_testing::XSessionOptions{.window_manager = false});
  ASSERT_TRUE(session.ok());
  PrivateBus bus(home.path());
  ASSERT_FALSE(bus.address.empty());

  // No server: every answer within its limit.
  auto started = Clock::now();
  EXPECT_EQ(notes::platform::status(), notes::Permission::Unsupported);
  EXPECT_EQ(notes::platform::request(), notes::Permission::Unsupported);
  auto shown = notes::platform::show("r1", "Напоминание", "текст");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), notes::kNoServiceText);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));

  Child dunst({"dunst"}, false);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = velora_platform::notifications::server_answers(std::chrono::milliseconds(500));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << "dunst did not take the notification service";
  EXPECT_EQ(notes::platform::status(), notes::Permission::Granted);
  EXPECT_EQ(notes::platform::request(), notes::Permission::Granted);
  EXPECT_EQ(notes::json_value(notes::platform::status()), "granted");

  ASSERT_TRUE(notes::platform::show("r2", "Созвон в 15:00", "Комната & ссылка <внутри>"));
  // Shown notifications reach the history once they are closed.
  std::optional<std::string> history;
  for (int i = 0; i < 50; ++i) {
    velora_testing::run_output({"dunstctl", "close-all"});
    history = velora_testing::run_output({"dunstctl", "history"});
    if (history && history->find("Созвон") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(history);
  EXPECT_NE(history->find("Созвон в 15:00"), std::string::npos) << *history;
  EXPECT_NE(history->find("Комната"), std::string::npos) << *history;
  EXPECT_NE(history->find("внутри"), std::string::npos) << *history;
  dunst.stop();
}

TEST(Notifications, SettingsProgramFromPath) {
  velora_testing::TempHome home;
  fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  fs::path mark = home.path() / "opened";
  fs::path program = bin / "xfce4-notifyd-config";
  std::ofstream(program) << "#!/bin/sh\necho \"$@\" > '" << mark.string() << "'\n";
  ::chmod(program.c_str(), 0755);

  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  // Only the stand-in is found when no desktop's own settings program is installed here.
  ASSERT_TRUE(notes::platform::open_settings("app.velora.desktop"));
  for (int i = 0; i < 100 && !fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(mark));

  setenv("PATH", (home.path() / "empty").c_str(), 1);
  auto none = notes::platform::open_settings("app.velora.desktop");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("Не удалось открыть настройки уведомлений: ")) << none.error();
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace
