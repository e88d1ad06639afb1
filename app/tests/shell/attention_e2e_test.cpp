// The main window's attention in the real program under Xvfb with openbox: a request sets the
// urgency hint on the window (as the window manager and xprop see it), a null request clears it.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "velora_testing/shell_driver.hpp"
#include "velora_testing/temp_home.hpp"

using namespace velora_testing::shell_driver;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

class AttentionE2E : public ::testing::Test {
 protected:
  static inline std::unique_ptr<velora_testing::TempHome> home;
  static inline std::unique_ptr<Driver> driver;
  static inline std::string skip_reason;

  static void SetUpTestSuite() {
    home = std::make_unique<velora_testing::TempHome>();
    driver = std::make_unique<Driver>();
    skip_reason = driver->start_peers();
    if (skip_reason.empty()) skip_reason = driver->start_desktop(false);
    if (skip_reason.empty() && (!on_path("xprop") || !on_path("xdotool"))) skip_reason = "xprop or xdotool is not installed";
    if (skip_reason.empty()) skip_reason = driver->start_session(VELORA_EXECUTABLE);
  }
  static void TearDownTestSuite() {
    driver.reset();
    home.reset();
  }
  void SetUp() override {
    if (skip_reason.find("not installed") != std::string::npos) GTEST_SKIP() << skip_reason;
    ASSERT_EQ(skip_reason, "");
  }
  json call(const std::string& cmd, const json& args = json::object()) {
    return driver->ipc({{"id", 4e12 + (++ids_)}, {"cmd", cmd}, {"args", args}});
  }
  int ids_ = 0;
};

TEST_F(AttentionE2E, RequestSetsTheUrgencyHintAndNullClearsIt) {
  ASSERT_TRUE(driver->wait_page(30s));
  ASSERT_EQ(call("plugin:window|show")["ok"], true);
  std::string id;
  ASSERT_TRUE(Driver::wait_for(
      [&] {
        id = run("xdotool search --onlyvisible --name '^VELORA$' | head -1");
        return !id.empty();
      },
      10s));
  id.erase(id.find_last_not_of("\n") + 1);
  auto hints = [&] { return run("xprop -id " + id + " WM_HINTS _NET_WM_STATE"); };
  const auto urgent = [](const std::string& props) { return props.find("rgency") != std::string::npos; };
  ASSERT_FALSE(urgent(hints())) << hints();

  ASSERT_EQ(call("plugin:window|request_user_attention", {{"value", 1}})["ok"], true);
  EXPECT_TRUE(Driver::wait_for([&] { return urgent(hints()); }, 5s)) << hints();

  ASSERT_EQ(call("plugin:window|request_user_attention", {{"value", nullptr}})["ok"], true);
  EXPECT_TRUE(Driver::wait_for([&] { return !urgent(hints()); }, 5s)) << hints();
}

}  // namespace
