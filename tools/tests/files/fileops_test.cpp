// file_info and the machine-folder filter.

#include "velora_tools/fileops.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>

#include "files/filetools_common.hpp"
#include "files/filetools_fixture.hpp"

namespace {

using namespace filetools_test;
namespace fileops = velora_tools::fileops;

class FileInfo : public FileToolsTest {
 protected:
  json info(const fs::path& path) {
    auto r = fileops::file_info({{"path", path.string()}});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : json();
  }
};

TEST_F(FileInfo, FilesFoldersLinksAndRoot) {
  const json file = info(make("Отчёт.TXT", "0123456789"));
  EXPECT_EQ(file["type"], "file");
  EXPECT_EQ(file["size"], 10);
  EXPECT_EQ(file["extension"], "txt");
  EXPECT_EQ(file["name"], "Отчёт.TXT");
  EXPECT_EQ(file["hidden"], false);
  EXPECT_EQ(file["readonly"], false);
  EXPECT_FALSE(file.contains("files"));
  EXPECT_FALSE(file.contains("video_project"));
  EXPECT_TRUE(file["modified"].is_string());

  const json env = info(make(".env", "x"));
  EXPECT_EQ(env["hidden"], true);
  EXPECT_TRUE(env["extension"].is_null());

  make("dir/a", "abc");
  make("dir/b", "abcde");
  make("dir/sub/c", "more bytes");
  const json dir = info(at("dir"));
  EXPECT_EQ(dir["type"], "directory");
  EXPECT_TRUE(dir["size"].is_null());
  EXPECT_EQ(dir["files"], 2);
  EXPECT_EQ(dir["directories"], 1);
  EXPECT_EQ(dir["files_bytes"], 8);
  fs::create_directories(at("empty"));
  EXPECT_EQ(info(at("empty"))["files"], 0);

  fs::create_directory_symlink(at("dir"), at("link"));
  const json link = info(at("link"));
  EXPECT_EQ(link["type"], "symlink");
  EXPECT_TRUE(link["size"].is_number());
  EXPECT_FALSE(link.contains("files"));

  const json root = fileops::file_info({{"path", "/"}}).value();
  EXPECT_TRUE(root["name"].is_null());
  EXPECT_EQ(root["type"], "directory");
  EXPECT_EQ(root["hidden"], false);
  EXPECT_TRUE(root["extension"].is_null());
  EXPECT_TRUE(root.contains("files"));
}

TEST_F(FileInfo, ReadOnlyTimesMissingAndVideoProjects) {
  const fs::path ro = make("ro.txt", "x");
  ::chmod(ro.c_str(), 0444);
  EXPECT_EQ(info(ro)["readonly"], true);
  ::chmod(ro.c_str(), 0644);
  EXPECT_EQ(info(ro)["readonly"], false);

  ::setenv("TZ", "MSK-3", 1);
  ::tzset();
  const fs::path timed = make("timed.txt", "t");
  struct utimbuf times {1740827109, 1740827109};  // 2025-03-01 11:05:09 UTC
  ASSERT_EQ(::utime(timed.c_str(), &times), 0);
  const json t = info(timed);
  EXPECT_EQ(t["modified"], "2025-03-01T14:05:09+03:00");
  EXPECT_EQ(t["accessed"], "2025-03-01T14:05:09+03:00");
  ::unsetenv("TZ");
  ::tzset();

  auto missing = fileops::file_info({{"path", at("nope").string()}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Не найдено: " + at("nope").string() + ": No such file or directory (os error 2)");

  make("proj/velora-video.json", "{}");
  EXPECT_EQ(info(make("proj/a/clip.mp4", "v"))["video_project"], true);
  EXPECT_FALSE(info(make("proj/1/2/3/4/5/6/7/far.mp4", "v")).contains("video_project"));
  EXPECT_FALSE(info(at("proj")).contains("video_project"));
}

// Writes into one folder: a new file is placed without a backup, and a file that appears while the
// new one is being written is never overwritten unseen: it goes to the store like any replaced file.
TEST_F(FileInfo, FolderWritesNeverOverwriteAFileThatAppeared) {
  namespace fd = velora_tools::filetools_detail;
  auto into = fd::FolderWrites::open(at("a.txt"));
  ASSERT_TRUE(into) << into.error();
  const auto bytes = [](std::string_view text) { return [text](int out) { return fd::write_all(out, text); }; };
  auto put = into->put(at("a.txt"), "test", bytes("new a"));
  ASSERT_TRUE(put) << put.error();
  EXPECT_FALSE(put->has_value());

  auto raced = into->put(at("b.txt"), "test", [&](int out) {
    if (!fs::exists(at("b.txt"))) make("b.txt", "the user's b");
    return fd::write_all(out, "new b");
  });
  ASSERT_TRUE(raced) << raced.error();
  ASSERT_TRUE(raced->has_value());
  EXPECT_EQ(slurp(at("b.txt")), "new b");
  EXPECT_EQ(slurp(at("a.txt")), "new a");
  EXPECT_NE(slurp(store() / "journal.jsonl").find(**raced), std::string::npos);
  std::size_t names = 0;
  for (const auto& e : fs::directory_iterator(work())) names += e.is_regular_file();
  EXPECT_EQ(names, 2u);  // no temporary left
}

TEST(MachineDirs, NamesMatchAsciiCaseInsensitively) {
  for (const char* name : {"node_modules", "NODE_MODULES", "Target", ".GIT", "packages", "windowsapps"})
    EXPECT_TRUE(fileops::is_machine_dir_name(name)) << name;
  for (const char* name : {"node_modules2", "targets", "ｔａｒｇｅｔ", "git", ""})
    EXPECT_FALSE(fileops::is_machine_dir_name(name)) << name;
  EXPECT_FALSE(fileops::skip_machine_dirs("/x/Node_Modules", true, 1));
  EXPECT_TRUE(fileops::skip_machine_dirs("/x/node_modules", true, 0));   // the root is walked
  EXPECT_TRUE(fileops::skip_machine_dirs("/x/target", false, 1));        // a file named target
}

}  // namespace
