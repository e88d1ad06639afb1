// The process's locale: numbers and the system's error texts as C's whatever the desktop, numbers
// in outside programs' texts read with a point. This suite's process is set up as the program's,
// from the environment it runs in (scripts/test runs it under ru_RU.UTF-8 too); the cases below
// that name the Russian locale take it on their own thread, so they hold on any run.

#include <locale.h>
#include <string.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "velora_base/decimal.hpp"
#include "velora_base/os_error.hpp"
#include "velora_base/process_locale.hpp"

namespace {

// The Russian locale on this thread for the life of the object.
class OnRussianThread {
 public:
  OnRussianThread() : ru_(::newlocale(LC_ALL_MASK, "ru_RU.UTF-8", static_cast<locale_t>(nullptr))) {
    if (ru_) previous_ = ::uselocale(ru_);
  }
  ~OnRussianThread() {
    if (!ru_) return;
    ::uselocale(previous_);
    ::freelocale(ru_);
  }
  bool ok() const { return ru_ != nullptr; }

 private:
  locale_t ru_;
  locale_t previous_ = nullptr;
};

constexpr const char* kNoRussian =
    "the locale ru_RU.UTF-8 is not generated on this machine: run scripts/bootstrap, or uncomment it in "
    "/etc/locale.gen and run locale-gen as root";

TEST(ProcessLocale, NumbersAndErrorTextsAreCsOnTheDesktopsLocale) {
  velora_base::process_locale::set_up();
  // What libraries print through the C library (the workbook writer's "%.16G").
  char printed[64];
  std::snprintf(printed, sizeof printed, "%.16G|%g|%f", 1234.5, -0.000125, 2.5);
  EXPECT_STREQ(printed, "1234.5|-0.000125|2.500000");
  EXPECT_STREQ(::localeconv()->decimal_point, ".");
  // Every road to the system's description of an error.
  const std::string c_text = "No such file or directory";
  EXPECT_EQ(std::string(std::strerror(ENOENT)), c_text);
  EXPECT_EQ(std::generic_category().message(ENOENT), c_text);
  EXPECT_EQ(std::system_category().message(ENOENT), c_text);
  std::error_code ec;
  (void)std::filesystem::file_size("/nonexistent/velora", ec);
  EXPECT_EQ(ec.message(), c_text);
  EXPECT_EQ(velora_base::os_error_text(ENOENT), c_text + " (os error 2)");
}

TEST(ProcessLocale, TheOsErrorTextIgnoresARussianThread) {
  OnRussianThread ru;
  ASSERT_TRUE(ru.ok()) << kNoRussian;
  EXPECT_EQ(velora_base::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(velora_base::os_error_text(EISDIR), "Is a directory (os error 21)");
}

TEST(ProcessLocale, DecimalTexts) {
  OnRussianThread ru;  // where strtod would stop at the point
  ASSERT_TRUE(ru.ok()) << kNoRussian;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"2.500000", 2.5},  // ffprobe's duration
      {"2.5", 2.5},
      {"+2.5", 2.5},
      {"-0.000125", -0.000125},
      {"12", 12.0},
      {"1e3", 1000.0},
      {".5", 0.5},
      {"inf", inf},
      {"2,5", std::nullopt},
      {" 2.5", std::nullopt},
      {"2.5 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
      {"1e999", std::nullopt},
      {"N/A", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(velora_base::parse_decimal(c.text), c.value) << c.text;
  EXPECT_TRUE(std::isnan(velora_base::parse_decimal("nan").value_or(0)));
}

}  // namespace
