// The run profile: always desktop, whatever VELORA_PROFILE says, and the page init script.

#include <gtest/gtest.h>

#include <cstdlib>

#include "velora_lib/profile.hpp"
#include "velora_platform/assets.hpp"

using namespace velora_lib;

TEST(Profile, AlwaysDesktop) {
  ::setenv("VELORA_PROFILE", "  cloud ", 1);  // before the cell is first read
  EXPECT_EQ(profile::current(), profile::Profile::desktop);
  ::setenv("VELORA_PROFILE", "cloud", 1);
  EXPECT_EQ(profile::current(), profile::Profile::desktop);
  EXPECT_EQ(profile::init_script(), "window.__VELORA_PROFILE__ = \"desktop\";");
  ASSERT_EQ(profile::injected_scripts().size(), 1u);
  EXPECT_EQ(velora_platform::assets::sha256_source(profile::injected_scripts()[0]).size(), 53u);
}

TEST(Profile, AutomationFlagOnlyUnderE2e) {
  ::unsetenv("VELORA_E2E");
  EXPECT_EQ(profile::init_script().find("__VELORA_AUTOMATION__"), std::string::npos);
  ::setenv("VELORA_E2E", "1", 1);
  EXPECT_EQ(profile::init_script(), "window.__VELORA_PROFILE__ = \"desktop\"; window.__VELORA_AUTOMATION__ = true;");
  ::unsetenv("VELORA_E2E");
}
