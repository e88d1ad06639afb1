// Linked into every suite program: the process's locale is set up as the program sets up its own,
// from the environment the suite runs in, so a pass under LANG=ru_RU.UTF-8 sees what a user on a
// Russian desktop sees. A locale the environment asks for but this machine lacks fails every test
// with the way to make it: a silent fall back to C would pass while checking nothing.

#include <gtest/gtest.h>

#include <string>

#include "velora_base/process_locale.hpp"

namespace {

const bool g_adopted = velora_base::process_locale::set_up();

class SuiteLocale : public ::testing::Environment {
 public:
  void SetUp() override {
    if (g_adopted) return;
    const std::string name = velora_base::process_locale::desktop_name();
    FAIL() << "the locale " << name << " that this run asks for (LC_ALL, LC_CTYPE or LANG) is not generated "
           << "on this machine: run scripts/bootstrap, or uncomment it in /etc/locale.gen and run locale-gen "
           << "as root, or run the suites without it";
  }
};

[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new SuiteLocale);

}  // namespace
