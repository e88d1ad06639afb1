// A full disk is told apart in every shape a writer meets it, and nothing else is taken for one.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "velora_base/disk_full.hpp"
#include "velora_base/os_error.hpp"

namespace {

TEST(DiskFull, EveryShapeOfTheTwoErrorsAndNoOther) {
  struct Case {
    std::string text;
    bool full;
  };
  const Case cases[] = {
      {velora_base::os_error_text(ENOSPC), true},
      {velora_base::os_error_text(EDQUOT), true},
      {"/home/u/a.txt: No space left on device", true},
      {"Seek error: No space left on device", true},   // libzip
      {"Журнал копий недоступен: На устройстве не осталось свободного места", true},  // strerror on a Russian desktop
      {"На диске не хватает места: /tmp/.velora-write-1.tmp не записан. Освободите место и повторите.", true},
      {"something (os error 280)", false},
      {velora_base::os_error_text(EACCES), false},
      {"Input/output error (os error 5)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(velora_base::is_disk_full(c.text), c.full) << c.text;
  EXPECT_TRUE(velora_base::is_disk_full(ENOSPC));
  EXPECT_TRUE(velora_base::is_disk_full(EDQUOT));
  EXPECT_FALSE(velora_base::is_disk_full(EIO));

  // The file the user meant is named, also over a lower layer's sentence about its temporary.
  const std::string sentence = "На диске не хватает места: /home/u/Отчёт.xlsx не записан. Освободите место и повторите.";
  EXPECT_EQ(velora_base::write_failure("/home/u/Отчёт.xlsx", velora_base::os_error_text(ENOSPC)), sentence);
  EXPECT_EQ(velora_base::write_failure("/home/u/Отчёт.xlsx", velora_base::disk_full_text("/home/u/.velora-write-7.tmp")), sentence);
  EXPECT_EQ(velora_base::write_failure("/home/u/Отчёт.xlsx", "Permission denied (os error 13)"), "Permission denied (os error 13)");
}

}  // namespace
