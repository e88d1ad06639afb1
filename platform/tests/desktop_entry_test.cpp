// Start at login and the deep-link scheme handler, written into a temporary HOME.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "velora_platform/desktop_entry.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_testing/files.hpp"

using namespace velora_platform::desktop;

namespace {
using velora_testing::slurp;
}  // namespace

TEST(DesktopEntry, AutostartRoundTrip) {
  velora_testing::TempHome home;
  ::unsetenv("XDG_CONFIG_HOME");
  Autostart a{"velora.desktop", "VELORA", "/opt/my apps/velora", {"--autostart"}};
  EXPECT_FALSE(autostart_enabled(a));
  ASSERT_TRUE(enable_autostart(a));
  auto path = home.path() / ".config/autostart/velora.desktop";
  EXPECT_EQ(autostart_path(a), path);
  std::string text = slurp(path);
  EXPECT_NE(text.find("Exec=\"/opt/my apps/velora\" --autostart\n"), std::string::npos);
  EXPECT_TRUE(autostart_enabled(a));
  ASSERT_TRUE(disable_autostart(a));
  EXPECT_FALSE(autostart_enabled(a));
  EXPECT_TRUE(disable_autostart(a));  // already off is fine
}

TEST(DesktopEntry, SchemeHandlerKeepsOtherAssociations) {
  velora_testing::TempHome home;
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  std::filesystem::create_directories(home.path() / ".config");
  {
    std::ofstream out(home.path() / ".config/mimeapps.list");
    out << "[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\n"
           "x-scheme-handler/velora=old.desktop\nx-scheme-handler/https=browser.desktop\n";
  }
  SchemeHandler h{"velora.desktop", "VELORA", "/usr/bin/velora", {"velora"}};
  ASSERT_TRUE(register_scheme_handler(h));
  std::string entry = slurp(home.path() / ".local/share/applications/velora.desktop");
  EXPECT_NE(entry.find("Exec=/usr/bin/velora %u\n"), std::string::npos);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/velora;\n"), std::string::npos);
  std::string list = slurp(home.path() / ".config/mimeapps.list");
  EXPECT_NE(list.find("x-scheme-handler/velora=velora.desktop\n"), std::string::npos);
  EXPECT_EQ(list.find("old.desktop"), std::string::npos);
  EXPECT_NE(list.find("text/plain=editor.desktop;"), std::string::npos);
  EXPECT_NE(list.find("x-scheme-handler/https=browser.desktop"), std::string::npos);
  ASSERT_TRUE(register_scheme_handler(h));  // idempotent
  EXPECT_EQ(slurp(home.path() / ".config/mimeapps.list"), list);

  EXPECT_TRUE(is_deep_link("velora://oauth/callback?code=1", {"velora"}));
  EXPECT_TRUE(is_deep_link("VELORA:x", {"velora"}));
  EXPECT_FALSE(is_deep_link("--autostart", {"velora"}));
  EXPECT_FALSE(is_deep_link("/home/u/velora:x", {"velora"}));
}
