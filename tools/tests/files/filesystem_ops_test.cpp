// copy_file, move_file, rename_file and create_directory on real files.

#include <sys/stat.h>
#include <unistd.h>

#include "files/filetools_fixture.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/filesystem.hpp"

namespace {

using namespace filetools_test;
namespace filesystem = velora_tools::filesystem;
namespace backup = velora_tools::backup;

constexpr const char* kSame = "Источник и назначение — один и тот же файл";

class FileOps : public FileToolsTest {
 protected:
  std::string restored(const fs::path& path, const std::string& id) {
    auto r = backup::restore_backup(json{{"backup_id", id}, {"path", path.string()}});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return slurp(path);
  }
};

TEST_F(FileOps, CopyCreatesFoldersAndBacksUpTheOldDestination) {
  const fs::path from = make("a.txt", "new content");
  ASSERT_EQ(::chmod(from.c_str(), 0750), 0);
  auto fresh = filesystem::copy_file({{"from", from.string()}, {"to", at("x/y/b.txt").string()}});
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_FALSE(fresh->backup_id.has_value());
  EXPECT_EQ(slurp(at("x/y/b.txt")), "new content");
  EXPECT_EQ(mode_of(at("x/y/b.txt")), 0750u);

  const fs::path to = make("c.txt", "old content");
  auto over = filesystem::copy_file({{"from", from.string()}, {"to", to.string()}});
  ASSERT_TRUE(over.has_value()) << over.error();
  ASSERT_TRUE(over->backup_id.has_value());
  EXPECT_EQ(slurp(to), "new content");
  EXPECT_EQ(slurp(from), "new content");
  EXPECT_EQ(restored(to, *over->backup_id), "old content");
}

TEST_F(FileOps, SameFileIsRefusedForCopyAndMove) {
  const fs::path file = make("dir/f.txt", "data");
  fs::create_symlink(file, at("link.txt"));
  const std::string via_dots = (at("dir") / ".." / "dir" / "f.txt").string();
  for (const std::string& to : {file.string(), at("link.txt").string(), via_dots}) {
    for (auto* tool : {&filesystem::copy_file, &filesystem::move_file}) {
      auto r = (*tool)({{"from", file.string()}, {"to", to}}, nullptr);
      ASSERT_FALSE(r.has_value()) << to;
      EXPECT_EQ(r.error(), kSame);
    }
  }
  EXPECT_EQ(slurp(file), "data");
}

TEST_F(FileOps, BadSourceTouchesNothingAtTheDestination) {
  // A missing source or a folder as source: refused before the destination is backed up.
  const fs::path to = make("keep.txt", "precious");
  fs::create_directories(at("folder"));
  for (const std::string& from : {at("missing.txt").string(), at("folder").string()}) {
    auto copied = filesystem::copy_file({{"from", from}, {"to", to.string()}});
    ASSERT_FALSE(copied.has_value()) << from;
    auto r = filesystem::copy_file({{"from", from}, {"to", at("new/dir/t.txt").string()}});
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(fs::exists(at("new"))) << "no folders made for a copy that cannot happen";
  }
  EXPECT_EQ(filesystem::copy_file({{"from", at("missing.txt").string()}, {"to", to.string()}}).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(filesystem::move_file({{"from", at("missing.txt").string()}, {"to", to.string()}}).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(slurp(to), "precious");
  EXPECT_TRUE(backup::read_journal(store()).empty());
  auto r = filesystem::rename_file({{"path", at("missing.txt").string()}, {"new_name", "keep.txt"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(slurp(to), "precious");
  EXPECT_TRUE(backup::read_journal(store()).empty());
}

TEST_F(FileOps, MoveWithinAndAcrossVolumes) {
  const fs::path from = make("m.txt", "moving");
  const fs::path old = make("dest/m.txt", "replaced");
  auto within = filesystem::move_file({{"from", from.string()}, {"to", old.string()}});
  ASSERT_TRUE(within.has_value()) << within.error();
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(slurp(old), "moving");
  ASSERT_TRUE(within->backup_id.has_value());

  make("tree/sub/deep.txt", "deep");
  auto folder = filesystem::move_file({{"from", at("tree").string()}, {"to", at("moved/tree").string()}});
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(slurp(at("moved/tree/sub/deep.txt")), "deep");

  // /dev/shm is a tmpfs, a volume of its own.
  const fs::path shm = fs::path("/dev/shm") / ("velora-move-" + std::to_string(::getpid()));
  struct stat a {}, b {};
  ASSERT_EQ(::stat(work().c_str(), &a), 0);
  if (::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) GTEST_SKIP() << "no second volume";
  const fs::path cross = make("cross.txt", "over there");
  auto moved = filesystem::move_file({{"from", cross.string()}, {"to", (shm / "cross.txt").string()}});
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_FALSE(fs::exists(cross));
  EXPECT_EQ(slurp(shm / "cross.txt"), "over there");
  // A folder cannot cross volumes; nothing at either end changes.
  make("dir2/f.txt", "f");
  auto dir = filesystem::move_file({{"from", at("dir2").string()}, {"to", (shm / "dir2").string()}});
  EXPECT_FALSE(dir.has_value());
  EXPECT_TRUE(fs::exists(at("dir2/f.txt")));
  fs::remove_all(shm);
}

TEST_F(FileOps, StoreIsProtected) {
  ASSERT_TRUE(filesystem::write_file({{"path", at("s.txt").string()}, {"content", "one"}}));
  auto taken = filesystem::write_file({{"path", at("s.txt").string()}, {"content", "two"}});
  ASSERT_TRUE(taken && taken->backup_id);
  const fs::path stored = *fs::directory_iterator(store() / "files");
  auto from_store = filesystem::move_file({{"from", stored.string()}, {"to", at("out.txt").string()}});
  ASSERT_FALSE(from_store.has_value());
  EXPECT_TRUE(from_store.error().starts_with("Это резервное хранилище ВЕЛОРЫ")) << from_store.error();
  auto holder = filesystem::move_file({{"from", home.data_root().string()}, {"to", at("moved").string()}});
  ASSERT_FALSE(holder.has_value());
  EXPECT_TRUE(holder.error().starts_with("Папка ")) << holder.error();
  EXPECT_TRUE(fs::exists(stored));
  auto into = filesystem::create_directory({{"path", (store() / "mine").string()}});
  ASSERT_FALSE(into.has_value());
  EXPECT_FALSE(fs::exists(store() / "mine"));
  // Copying out of the store is allowed.
  auto copy = filesystem::copy_file({{"from", stored.string()}, {"to", at("copy.txt").string()}});
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_EQ(slurp(at("copy.txt")), "one");
}

TEST_F(FileOps, Rename) {
  const fs::path a = make("a.txt", "A");
  make("b.txt", "B");
  for (const char* bad : {"x/y.txt", "x\\y.txt"}) {
    auto r = filesystem::rename_file({{"path", a.string()}, {"new_name", bad}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "new_name не должен содержать путь");
  }
  auto r = filesystem::rename_file({{"path", a.string()}, {"new_name", "b.txt"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->path, at("b.txt").string());
  ASSERT_TRUE(r->backup_id.has_value());
  EXPECT_EQ(slurp(at("b.txt")), "A");
  EXPECT_FALSE(fs::exists(a));

  auto same = filesystem::rename_file({{"path", at("b.txt").string()}, {"new_name", "b.txt"}});
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->backup_id.has_value());

  make("folder/inner.txt", "i");
  auto folder = filesystem::rename_file({{"path", at("folder").string()}, {"new_name", "Папка"}});
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(slurp(at("Папка/inner.txt")), "i");

  // The root holds the backup store, which is said first.
  auto root = filesystem::rename_file({{"path", "/"}, {"new_name", "x"}});
  ASSERT_FALSE(root.has_value());
  EXPECT_TRUE(root.error().starts_with("Папка / содержит резервное хранилище")) << root.error();
}

TEST_F(FileOps, CreateDirectory) {
  auto made = filesystem::create_directory({{"path", at("n/e/w").string()}});
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(*made, at("n/e/w").string());
  EXPECT_TRUE(fs::is_directory(at("n/e/w")));
  EXPECT_TRUE(filesystem::create_directory({{"path", at("n/e/w").string()}}).has_value());
  make("file", "x");
  auto blocked = filesystem::create_directory({{"path", at("file").string()}});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().find(" (os error "), std::string::npos) << blocked.error();
  EXPECT_EQ(slurp(at("file")), "x");
}

}  // namespace

namespace through_a_file_test {

using namespace filetools_test;

class ThroughAFile : public FileToolsTest {};

// A path whose way runs through a file fails with the system's words in the one shape the page
// words them (and names the call's path there), with the guard and without; a file given as a
// folder to list is said to be a file. Nothing is made or changed.
TEST_F(ThroughAFile, FailuresAreInTheShapeThePageWords) {
  const fs::path file = make("план закупок.txt", "план");
  struct Case {
    std::string tool;
    json args;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"write_file", {{"path", (file / "итог.txt").string()}, {"content", "x"}}, "Not a directory (os error 20)"},
      {"write_file", {{"path", (file / "a" / "итог.txt").string()}, {"content", "x"}}, "Not a directory (os error 20)"},
      {"create_directory", {{"path", (file / "sub").string()}}, "Not a directory (os error 20)"},
      {"copy_file", {{"from", file.string()}, {"to", (file / "copy.txt").string()}}, "Not a directory (os error 20)"},
      {"list_directory", {{"path", file.string()}}, "Это файл, а не папка: " + file.string()},
      {"search_files", {{"path", file.string()}}, "Это файл, а не папка: " + file.string()},
  };
  for (const bool guarded : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.tool + (guarded ? " guarded " : " ") + c.args.dump());
      velora_tools::dispatch::ToolRequest request{.name = c.tool, .args = c.args};
      if (guarded) request.workspace_guard = work().string();
      ASSERT_FALSE(velora_tools::dispatch::precheck(request, nullptr));
      auto r = velora_tools::dispatch::dispatch(request.name, request.args, nullptr);
      ASSERT_TRUE(r.has_value());
      const std::string error = *r ? (*r)->error.value_or("") : r->error();
      EXPECT_FALSE(*r && (*r)->ok);
      EXPECT_TRUE(error.ends_with(c.said)) << error;
      EXPECT_EQ(slurp(file), "план");
    }
  }
  // A folder is listed as before.
  auto listed = velora_tools::dispatch::dispatch("list_directory", {{"path", work().string()}}, nullptr);
  ASSERT_TRUE(listed && *listed && (*listed)->ok);
  EXPECT_EQ((*(*listed)->data)["count"], 1);
}

}  // namespace through_a_file_test
