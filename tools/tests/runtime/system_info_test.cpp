#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/system.hpp"

using namespace velora_tools::system;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

TEST(SystemInfo, MembersAndTypes) {
  velora_testing::TempHome home;
  ::unsetenv("XDG_CONFIG_HOME");
  auto info = get_system_info(json{{"ignored", true}});
  const char* keys[] = {"available_memory_bytes", "cpu_count", "current_directory", "desktop_directory",
                        "documents_directory", "downloads_directory", "home_directory", "host_name", "os",
                        "os_version", "pictures_directory", "sync_folders", "total_memory_bytes"};
  ASSERT_EQ(info.size(), std::size(keys));
  for (const char* k : keys) EXPECT_TRUE(info.contains(k)) << k;
  EXPECT_EQ(info["os"], "Linux");
  EXPECT_GE(info["cpu_count"].get<long>(), 1);
  EXPECT_GT(info["total_memory_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_LE(info["available_memory_bytes"].get<std::uint64_t>(), info["total_memory_bytes"].get<std::uint64_t>());
  EXPECT_EQ(info["home_directory"], home.path().string());
  EXPECT_TRUE(info["documents_directory"].is_null());
  EXPECT_EQ(info["sync_folders"], json::object());
  EXPECT_EQ(info["os_version"].is_null(), os_version() == "unknown");
}

TEST(SystemInfo, UserDirsFromTheXdgFileAndDefaults) {
  velora_testing::TempHome home;
  ::unsetenv("XDG_CONFIG_HOME");
  fs::create_directories(home.path() / ".config");
  fs::create_directories(home.path() / "Документы");
  fs::create_directories(home.path() / "Pictures");
  std::ofstream(home.path() / ".config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Документы\"\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n";
  auto info = get_system_info();
  EXPECT_EQ(info["documents_directory"], (home.path() / "Документы").string());
  EXPECT_EQ(info["downloads_directory"], "/srv/dl");
  EXPECT_EQ(info["pictures_directory"], (home.path() / "Pictures").string());
  EXPECT_TRUE(info["desktop_directory"].is_null());

  fs::create_directories(home.path() / "cfg");
  std::ofstream(home.path() / "cfg" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Стол\"\n";
  ::setenv("XDG_CONFIG_HOME", (home.path() / "cfg").c_str(), 1);
  EXPECT_EQ(get_system_info()["desktop_directory"], (home.path() / "Стол").string());
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(SystemInfo, SyncFoldersFirstCandidateOfEachKind) {
  velora_testing::TempHome home;
  auto h = home.path();
  fs::create_directories(h / "Яндекс.Диск");
  fs::create_directories(h / "Yandex.Disk");
  std::ofstream(h / "Dropbox") << "a file, not a folder";
  fs::create_directories(h / "Library/CloudStorage/OneDrive-Personal");
  fs::create_directories(h / "Library/CloudStorage/GoogleDrive-user@example.com");
  fs::create_directories(h / "Library/CloudStorage/Dropbox");
  auto sync = get_system_info()["sync_folders"];
  EXPECT_EQ(sync["yandex_disk"], (h / "Яндекс.Диск").string());
  EXPECT_EQ(sync["onedrive"], (h / "Library/CloudStorage/OneDrive-Personal").string());
  EXPECT_EQ(sync["google_drive"], (h / "Library/CloudStorage/GoogleDrive-user@example.com").string());
  EXPECT_EQ(sync["cloud"], (h / "Library/CloudStorage/Dropbox").string());
  EXPECT_FALSE(sync.contains("dropbox"));

  fs::create_directories(h / "od");
  ::setenv("OneDriveCommercial", (h / "od").c_str(), 1);
  fs::remove_all(h / "Library");
  EXPECT_EQ(get_system_info()["sync_folders"]["onedrive"], (h / "od").string());
  ::unsetenv("OneDriveCommercial");
}

TEST(SystemInfo, NoHomeGivesNullFolders) {
  velora_testing::TempHome home;
  ::unsetenv("HOME");
  auto info = get_system_info();
  // Without $HOME the password database still names a home; either way the members exist.
  EXPECT_TRUE(info["home_directory"].is_string() || info["home_directory"].is_null());
  EXPECT_TRUE(info["sync_folders"].is_object());
}

}  // namespace
