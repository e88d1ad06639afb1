// Room for the page's own storage on a real small volume: a check within the free space passes and
// leaves nothing behind; past it, the full disk's sentence names the page storage, and the volume
// keeps what it had.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "velora_lib/page_storage.hpp"
#include "velora_testing/small_volume.hpp"
#include "velora_testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

TEST(PageStorageRoom, AsksTheDiskForRealAndNamesThePageStorageWhenItIsFull) {
  velora_testing::TempHome home;
  const auto volume = home.path() / "data";
  auto seen = velora_testing::on_small_volume(volume, 1 << 20, [&]() -> std::string {
    ::setenv("XDG_DATA_HOME", volume.c_str(), 1);
    const auto folder = velora_lib::page_storage::data_folder();
    std::string out;
    const auto check = [&](std::uint64_t bytes) {
      auto r = velora_lib::page_storage::check_room(bytes);
      out += (r ? std::string("ok") : r.error()) + "|";
    };
    check(256 * 1024);
    if (!velora_testing::fill_volume(volume / "filler", 64 * 1024)) return "the volume did not fill";
    check(32 * 1024);
    check(400 * 1024);
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(folder)) left += e.path().filename().string().starts_with(".velora-room") ? 1 : 0;
    return out + std::to_string(left) + "|" + folder.string();
  });
  if (!seen) GTEST_SKIP() << seen.error();
  const auto folder = seen->substr(seen->rfind('|') + 1);
  EXPECT_EQ(*seen, "ok|ok|На диске не хватает места: " + folder + "/localstorage не записан. Освободите место и повторите.|0|" + folder);
}

}  // namespace
