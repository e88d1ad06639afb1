// The backup store: ids, journal lines, snapshot (rename and copy fallback), pruning, concurrency.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "backup/backup_fixture.hpp"

using namespace backup_test;

namespace {

backup::Entry make_entry(std::string id, std::int64_t created_at, std::uint64_t bytes, std::string kind = "file") {
  return backup::Entry{std::move(id), created_at, "write_file", "/tmp/x", std::move(kind), bytes};
}

std::vector<std::string> ids_of(const std::vector<backup::Entry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

std::string id_suffix(const std::string& id) {
  // "YYYYmmdd-HHMMSS-xxxxxxxx-" is 25 bytes.
  return id.substr(25);
}

// Sets or clears the immutable flag; false when this machine does not allow it.
bool set_immutable(const fs::path& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

TEST_F(BackupFixture, IdHasLocalStampRandomPartAndShortenedName) {
  const std::regex shape(R"(20231115-011320-[0-9a-f]{8}-report\.txt)");
  EXPECT_TRUE(std::regex_match(backup::entry_id("/a/report.txt", kNow), shape)) << backup::entry_id("/a/report.txt", kNow);
  EXPECT_NE(backup::entry_id("/a/report.txt", kNow), backup::entry_id("/a/report.txt", kNow));

  const std::string letters60(60, 'a');
  struct Case {
    std::string name;
    std::string suffix;
  } cases[] = {
      {letters60 + ".docx", std::string(48, 'a') + "….docx"},
      {std::string(64, 'b'), std::string(64, 'b')},
      {std::string(60, 'c') + ".abcdefghijklm", std::string(48, 'c') + "…"},
      {std::string(60, 'd') + ".abcdefghijkl", std::string(48, 'd') + "….abcdefghijkl"},
      {std::string(70, 'e') + ".", std::string(48, 'e') + "…."},
      {"." + std::string(70, 'f'), "." + std::string(47, 'f') + "…"},
      // Characters, not bytes: 65 Cyrillic letters are shortened to 48 of them.
      {[] { std::string s; for (int i = 0; i < 65; ++i) s += "ж"; return s; }(),
       [] { std::string s; for (int i = 0; i < 48; ++i) s += "ж"; return s + "…"; }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(id_suffix(backup::entry_id(fs::path("/x") / c.name, kNow)), c.suffix) << c.name;
  }
  EXPECT_EQ(id_suffix(backup::entry_id("/", kNow)), "file");
  EXPECT_EQ(id_suffix(backup::entry_id("/a/folder/", kNow)), "folder");
  // A name in an old code page is named as the listing shows it.
  EXPECT_EQ(id_suffix(backup::entry_id("/a/b\xff.txt", kNow)), "b\\xFF.txt");
  // Outside the calendar the stamp is the number of seconds.
  EXPECT_TRUE(backup::entry_id("/a/x", INT64_MAX).starts_with(std::to_string(INT64_MAX) + "-"));
  EXPECT_EQ(backup::format_time(kNow), "2023-11-15 01:13");
  EXPECT_EQ(backup::format_time(INT64_MIN), std::to_string(INT64_MIN));
}

TEST_F(BackupFixture, SnapshotWritesByteExactJournalLineAndMovesFile) {
  const fs::path file = make("dir/we\"ird\\name\xff.txt", "hello");
  auto lock = backup::lock();
  auto entry = backup::snapshot(store(), file, "write_file", kNow);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_EQ(slurp(files() / entry->id), "hello");
  // The journal keeps the listing's shown form of the name (JSON-escaped here), and says so.
  const std::string expected_path = (home.path() / "work/dir").string() + "/we\\\"ird\\\\name\\\\xFF.txt";
  const std::string id_text = "20231115-011320-" + entry->id.substr(16, 8) + "-we\\\"ird\\\\name\\\\xFF.txt";
  EXPECT_EQ(slurp(journal()), "{\"id\":\"" + id_text +
                                  "\",\"created_at\":1700000000,\"operation\":\"write_file\",\"original_path\":\"" +
                                  expected_path + "\",\"kind\":\"file\",\"bytes\":5,\"name_form\":\"shown\"}\n");
  EXPECT_TRUE(entry->id.starts_with("20231115-011320-"));
  EXPECT_EQ(backup::read_journal(store()), std::vector<backup::Entry>{*entry});
}

TEST_F(BackupFixture, SnapshotOfFolderAndOfSymlink) {
  make("tree/a.txt", "12345");
  make("tree/sub/b.txt", "123");
  fs::create_symlink("/etc/hostname", user("tree/link"));
  const fs::path link = user("alias");
  fs::create_symlink("tree/a.txt", link);
  auto lock = backup::lock();
  auto folder = backup::snapshot(store(), user("tree"), "delete_file", kNow);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->kind, "directory");
  EXPECT_EQ(folder->bytes, 8u);  // links count 0
  EXPECT_EQ(slurp(files() / folder->id / "sub/b.txt"), "123");
  EXPECT_FALSE(fs::exists(user("tree")));

  auto moved_link = backup::snapshot(store(), link, "delete_file", kNow);
  ASSERT_TRUE(moved_link) << moved_link.error();
  EXPECT_EQ(moved_link->kind, "file");
  EXPECT_EQ(moved_link->bytes, std::string("tree/a.txt").size());
  EXPECT_TRUE(fs::is_symlink(files() / moved_link->id));
}

TEST_F(BackupFixture, SnapshotErrorsLeaveNothingBehind) {
  auto lock = backup::lock();
  auto missing = backup::snapshot(store(), user("nope.txt"), "write_file", kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Не удалось прочитать " + user("nope.txt").string() + ": No such file or directory");

  // The journal cannot be opened: nothing moves.
  const fs::path file = make("keep.txt", "x");
  fs::create_directories(journal());
  auto blocked = backup::snapshot(store(), file, "write_file", kNow);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Журнал копий недоступен: ")) << blocked.error();
  EXPECT_EQ(slurp(file), "x");
  EXPECT_TRUE(fs::is_empty(files()));
}

TEST_F(BackupFixture, ReaderSkipsBadLinesAndToleratesCrlfAndKeyOrder) {
  const std::string good1 =
      R"({"id":"a","created_at":1,"operation":"write_file","original_path":"/p","kind":"file","bytes":2})";
  const std::string reordered =
      R"({"bytes":3,"kind":"directory","extra":[1,{"x":2}],"original_path":"/q","operation":"delete_file","created_at":-5,"id":"b"})";
  const std::string marked_reordered =
      R"({"name_form":"shown","bytes":4,"kind":"file","original_path":"/r\\xE9","operation":"o","created_at":2,"id":"m"})";
  const std::string bad[] = {
      // A mark of a form this build does not know, of the wrong type, or given twice.
      R"({"id":"c","created_at":1,"operation":"o","original_path":"/p","kind":"file","bytes":2,"name_form":"v9"})",
      R"({"id":"c","created_at":1,"operation":"o","original_path":"/p","kind":"file","bytes":2,"name_form":1})",
      R"({"id":"c","created_at":1,"operation":"o","original_path":"/p","kind":"file","bytes":2,"name_form":"shown","name_form":"shown"})",
      "garbage {",
      R"({"id":"c","created_at":1,"operation":"o","original_path":"/p","kind":"file"})",                    // missing key
      R"({"id":"c","created_at":1.5,"operation":"o","original_path":"/p","kind":"file","bytes":2})",        // fractional
      R"({"id":"c","created_at":1,"operation":"o","original_path":"/p","kind":"file","bytes":-2})",         // negative size
      R"({"id":7,"created_at":1,"operation":"o","original_path":"/p","kind":"file","bytes":2})",            // wrong type
      R"({"id":"c","id":"d","created_at":1,"operation":"o","original_path":"/p","kind":"file","bytes":2})",  // twice
      R"({"x":1,"x":2,"id":"c","created_at":1,"operation":"o","original_path":"/p","kind":"file","bytes":2})",
      R"(["id","c"])",
      R"({"id":"c","created_at":1,"operation":"o","original_path":"/p","kind":"file","bytes":2} trailing)",
  };
  std::string text = good1 + "\r\n\n";
  for (const auto& b : bad) text += b + "\n";
  text += marked_reordered + "\n";
  text += reordered;  // last line without "\n"
  fs::create_directories(store());
  spit(journal(), text);

  const auto entries = backup::read_journal(store());
  ASSERT_EQ(ids_of(entries), (std::vector<std::string>{"a", "m", "b"}));
  // Unmarked lines are an earlier build's, in the lossy form it wrote; a marked one is in the shown form.
  EXPECT_EQ(entries[0].name_form, backup::NameForm::lossy);
  EXPECT_EQ(entries[1], (backup::Entry{"m", 2, "o", "/r\\xE9", "file", 4, backup::NameForm::shown}));
  EXPECT_EQ(entries[2], (backup::Entry{"b", -5, "delete_file", "/q", "directory", 3, backup::NameForm::lossy}));

  // The next rewrite drops what did not parse and writes an earlier build's line as it was.
  backup::remove_entry(store(), "m");
  EXPECT_EQ(slurp(journal()), good1 + "\n" + backup::journal_line(entries[2]) + "\n");
  backup::remove_entry(store(), "a");
  EXPECT_EQ(slurp(journal()), backup::journal_line(entries[2]) + "\n");

  // A line that is not UTF-8 costs only itself; appends go on after the journal's bytes.
  spit(journal(), good1 + "\n\xff\n");
  EXPECT_EQ(backup::read_journal(store()).size(), 1u);
  ASSERT_TRUE(backup::append_entry(store(), make_entry("z", 1, 1)));
  EXPECT_TRUE(slurp(journal()).starts_with(good1 + "\n\xff\n{\"id\":\"z\""));
  EXPECT_EQ(backup::read_journal(store()).size(), 2u);
}

TEST_F(BackupFixture, PruneByAgeKeepsExactlyNinetyDays) {
  fs::create_directories(files());
  backup::write_journal(store(), {make_entry("old", kNow - 7'776'001, 1), make_entry("edge", kNow - 7'776'000, 1),
                                  make_entry("future", kNow + 100, 1)});
  spit(files() / "old", "x");
  spit(files() / "edge", "x");
  backup::prune(store(), kNow);
  EXPECT_EQ(ids_of(backup::read_journal(store())), (std::vector<std::string>{"edge", "future"}));
  EXPECT_FALSE(fs::exists(files() / "old"));
  EXPECT_TRUE(fs::exists(files() / "edge"));

  // Nothing to remove: the journal is not rewritten (its extra garbage line survives).
  spit(journal(), slurp(journal()) + "garbage\n");
  backup::prune(store(), kNow);
  EXPECT_NE(slurp(journal()).find("garbage"), std::string::npos);
}

TEST_F(BackupFixture, PruneBySizeRemovesOldestBeyondAWeekUntilUnderTwoGiB) {
  constexpr std::uint64_t kGiB = 1'073'741'824;
  constexpr std::int64_t kDay = 86'400;
  fs::create_directories(files());
  // Exactly 2 GiB: untouched.
  backup::write_journal(store(), {make_entry("a", kNow - 30 * kDay, kGiB), make_entry("b", kNow - 20 * kDay, kGiB)});
  backup::prune(store(), kNow);
  EXPECT_EQ(backup::read_journal(store()).size(), 2u);

  // One byte more: the oldest goes first, entries of one second go in journal order, pruning stops as
  // soon as the sum is at most 2 GiB, and the survivors are written oldest first.
  backup::write_journal(store(), {
                                     make_entry("recent", kNow - 1 * kDay, 2 * kGiB - 1),
                                     make_entry("same2", kNow - 10 * kDay, 1),
                                     make_entry("same1", kNow - 10 * kDay, 1),
                                     make_entry("oldest", kNow - 30 * kDay, 1, "directory"),
                                 });
  fs::create_directories(files() / "oldest/sub");
  spit(files() / "oldest/sub/f", "x");
  spit(files() / "same2", "x");
  spit(files() / "same1", "x");
  backup::prune(store(), kNow);
  // Sum 2 GiB + 2: "oldest" (-> 2 GiB + 1), then "same2", first in the journal (-> 2 GiB): stop.
  EXPECT_EQ(ids_of(backup::read_journal(store())), (std::vector<std::string>{"same1", "recent"}));
  EXPECT_FALSE(fs::exists(files() / "oldest"));
  EXPECT_FALSE(fs::exists(files() / "same2"));
  EXPECT_TRUE(fs::exists(files() / "same1"));

  // Entries of the last 7 days are never removed for size.
  backup::write_journal(store(), {make_entry("new1", kNow - kDay, 2 * kGiB), make_entry("new2", kNow, 2 * kGiB)});
  backup::prune(store(), kNow);
  EXPECT_EQ(backup::read_journal(store()).size(), 2u);
}

TEST_F(BackupFixture, PruneNeverDeletesOutsideTheStore) {
  const fs::path victim = make("victim.txt", "precious");
  fs::create_directories(files());
  const std::string escape = "../../../work/victim.txt";
  backup::write_journal(store(), {make_entry(escape, 0, 1), make_entry("..", 0, 1, "directory")});
  backup::prune(store(), kNow);
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_TRUE(fs::exists(files()));
  EXPECT_TRUE(backup::read_journal(store()).empty());
}

TEST_F(BackupFixture, CopyDirectoryFollowsLinksAndFailsOnDanglingOne) {
  make("src/a.txt", "A");
  make("src/deep/b.txt", "B");
  fs::create_symlink(user("src/a.txt"), user("src/deep/link"));
  ASSERT_TRUE(backup::copy_directory(user("src"), user("dst")));
  EXPECT_EQ(slurp(user("dst/deep/b.txt")), "B");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(user("dst/deep/link"))));
  EXPECT_EQ(slurp(user("dst/deep/link")), "A");

  fs::create_symlink(user("nowhere"), user("src/dangling"));
  auto failed = backup::copy_directory(user("src"), user("dst2"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory");
}

TEST_F(BackupFixture, EightThreadsBackUpEightFilesAtOnce) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(make("par/f" + std::to_string(i) + ".txt", std::string(100 + i, 'x')));
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto id = backup::guard_overwrite(paths[i], "write_file");
      if (id && *id) ids[i] = **id;
    });
  }
  for (auto& t : threads) t.join();

  const std::string text = slurp(journal());
  std::set<std::string> seen;
  std::size_t start = 0, lines = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "journal ends mid-line";
    auto entry = backup::parse_journal_line(std::string_view(text).substr(start, nl - start));
    ASSERT_TRUE(entry) << text.substr(start, nl - start);
    seen.insert(entry->id);
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 8u);
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(ids[i].empty());
    EXPECT_TRUE(seen.count(ids[i]));
    EXPECT_EQ(fs::file_size(files() / ids[i]), 100u + i);
    EXPECT_FALSE(fs::exists(paths[i]));
  }
}

// Moves across file systems fall back to copy and delete: the store on tmpfs, the user's files on
// the disk that holds the temporary folder.
class CrossVolumeBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", "/dev/shm", 1);
    home_.emplace();
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1); else ::unsetenv("TMPDIR");
    ::setenv("TZ", "MSK-3", 1);
    ::tzset();
    work_ = fs::temp_directory_path() / ("velora-backup-src-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(work_);
    struct stat a{}, b{};
    if (home_->path().empty() || ::stat(home_->path().c_str(), &a) != 0 || ::stat(work_.c_str(), &b) != 0 ||
        a.st_dev == b.st_dev) {
      GTEST_SKIP() << "no second file system for the copy fallback";
    }
  }
  void TearDown() override {
    for (const auto& p : immutable_) set_immutable(p, false);
    std::error_code ec;
    fs::remove_all(work_, ec);
  }
  fs::path store() const { return home_->data_root() / "backups"; }

  std::optional<velora_testing::TempHome> home_;
  std::optional<std::string> old_tmpdir_;
  fs::path work_;
  std::vector<fs::path> immutable_;
};

TEST_F(CrossVolumeBackup, FileAndFolderAreCopiedThenDeleted) {
  spit(work_ / "a.txt", "content");
  spit(work_ / "tree/x/y.txt", "deep");
  auto lock = backup::lock();
  auto file = backup::snapshot(store(), work_ / "a.txt", "write_file", kNow);
  ASSERT_TRUE(file) << file.error();
  EXPECT_FALSE(fs::exists(work_ / "a.txt"));
  EXPECT_EQ(slurp(store() / "files" / file->id), "content");
  auto folder = backup::snapshot(store(), work_ / "tree", "delete_file", kNow);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_FALSE(fs::exists(work_ / "tree"));
  EXPECT_EQ(slurp(store() / "files" / folder->id / "x/y.txt"), "deep");
  EXPECT_EQ(backup::read_journal(store()).size(), 2u);
}

TEST_F(CrossVolumeBackup, FileWhoseDeletionFailsStaysAndTheCopyGoes) {
  spit(work_ / "locked.txt", "keep me");
  if (!set_immutable(work_ / "locked.txt", true)) GTEST_SKIP() << "immutable flag not available";
  immutable_.push_back(work_ / "locked.txt");
  auto lock = backup::lock();
  auto result = backup::snapshot(store(), work_ / "locked.txt", "write_file", kNow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (work_ / "locked.txt").string() + " занят другой программой: Operation not permitted");
  EXPECT_EQ(slurp(work_ / "locked.txt"), "keep me");
  EXPECT_TRUE(backup::read_journal(store()).empty());
  EXPECT_TRUE(fs::is_empty(store() / "files"));
}

TEST_F(CrossVolumeBackup, FolderDeletedPartWayKeepsItsCopyListedAndNamesTheId) {
  spit(work_ / "proj/a.txt", "A");
  spit(work_ / "proj/b.txt", "B");
  spit(work_ / "proj/c.txt", "C");
  if (!set_immutable(work_ / "proj/b.txt", true)) GTEST_SKIP() << "immutable flag not available";
  immutable_.push_back(work_ / "proj/b.txt");
  auto lock = backup::lock();
  auto result = backup::snapshot(store(), work_ / "proj", "delete_file", kNow);
  ASSERT_FALSE(result);
  const auto entries = backup::read_journal(store());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(result.error().starts_with((work_ / "proj").string() + " занят другой программой: ")) << result.error();
  EXPECT_NE(result.error().find(entries[0].id), std::string::npos) << result.error();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_TRUE(fs::exists(store() / "files" / entries[0].id / name)) << name;
  }
}
