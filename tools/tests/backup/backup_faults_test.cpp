// The store under faults: torn journal lines, a full volume during the journal append, a stored copy
// cut short, a store on another volume than the file, and a writer killed while it copies a version
// into the store.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "backup/backup_fixture.hpp"
#include "velora_tools/atomic_file.hpp"

namespace {

using namespace backup_test;

using Faults = BackupFixture;

std::string restore(const fs::path& path, const std::string& id) {
  auto r = backup::restore_backup({{"backup_id", id}, {"path", path.string()}});
  return r ? std::string() : r.error();
}

TEST_F(Faults, TornLinesCostOnlyThemselvesAndAreNeverGluedToTheNext) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    now += 10;
    auto e = backup::snapshot(store(), make("a.txt", "v" + std::to_string(i)), "write_file", now);
    ASSERT_TRUE(e) << e.error();
    ids.push_back(e->id);
  }
  // A crash mid-append: part of a line, invalid UTF-8 included, and no newline.
  {
    std::ofstream out(journal(), std::ios::app | std::ios::binary);
    out << "{\"id\":\"a.txt-\xD0";
  }
  EXPECT_EQ(backup::read_journal(store()).size(), 3u);
  now += 10;
  const fs::path file = make("a.txt", "v3");
  auto next = backup::snapshot(store(), file, "write_file", now);
  ASSERT_TRUE(next) << next.error();
  const auto entries = backup::read_journal(store());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.back().id, next->id);
  EXPECT_EQ(restore(file, next->id), "");
  EXPECT_EQ(slurp(file), "v3");
}

TEST_F(Faults, FullVolumeDuringTheAppendLeavesTheJournalAsItWas) {
  for (int i = 0; i < 3; ++i) {
    now += 10;
    ASSERT_TRUE(backup::snapshot(store(), make("b.txt", "old"), "write_file", now));
  }
  const std::string before = slurp(journal());
  backup::Entry big;
  big.id = "big-1";
  big.created_at = now;
  big.operation = "write_file";
  big.original_path = std::string(4000, 'x');
  big.kind = "file";
  // The child may write only a little past the journal's end: the line fails part-way.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit cap = {static_cast<rlim_t>(before.size() + 100), static_cast<rlim_t>(before.size() + 100)};
    ::setrlimit(RLIMIT_FSIZE, &cap);
    auto appended = backup::append_entry(store(), big);
    ::_exit(appended ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the append must report the failure";
  EXPECT_EQ(slurp(journal()), before);
  EXPECT_EQ(backup::read_journal(store()).size(), 3u);
  now += 10;
  const fs::path file = make("b.txt", "newest");
  auto next = backup::snapshot(store(), file, "write_file", now);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(backup::read_journal(store()).size(), 4u);
  EXPECT_EQ(restore(file, next->id), "");
  EXPECT_EQ(slurp(file), "newest");
}

TEST_F(Faults, StoredCopyOfTheWrongSizeIsNotRestored) {
  const fs::path file = make("c.txt", "the whole original text");
  auto e = backup::snapshot(store(), file, "write_file", now);
  ASSERT_TRUE(e) << e.error();
  fs::resize_file(files() / e->id, 5);
  const std::string refused = restore(file, e->id);
  EXPECT_NE(refused.find("повреждена"), std::string::npos) << refused;
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Faults, CopyToAnotherVolumeGoesThroughATemporaryName) {
  // /dev/shm is a memory volume here, the store is not: the rename fails and the copy path runs.
  char templ[] = "/dev/shm/velora-faults-XXXXXX";
  if (!::mkdtemp(templ)) GTEST_SKIP() << "no /dev/shm";
  const fs::path other(templ);
  const fs::path file = other / "d.txt";
  spit(file, "on another volume");
  spit(other / "tree" / "e.txt", "in a folder");
  auto e = backup::snapshot(store(), file, "delete_file", now);
  auto tree = backup::snapshot(store(), other / "tree", "delete_file", now + 1);
  ASSERT_TRUE(e) << e.error();
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(slurp(files() / e->id), "on another volume");
  EXPECT_EQ(slurp(files() / tree->id / "e.txt"), "in a folder");
  for (const auto& item : fs::directory_iterator(files()))
    EXPECT_FALSE(item.path().filename().string().starts_with(".velora-backup-")) << item.path();
  // A temporary left by a kill an hour ago is swept by the next copy of this kind.
  const fs::path stale = files() / ".velora-backup-old.tmp";
  spit(stale, "partial");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  spit(file, "again");
  ASSERT_TRUE(backup::snapshot(store(), file, "delete_file", now + 2));
  EXPECT_FALSE(fs::exists(stale));
  fs::remove_all(other);
}

// A writer killed while the store copies the current version in (stopped at the moment the copy is
// written, before it gets its id), or ending itself there: its journal line was on disk before the
// copy began. After the next start every version the list names can be given back, the versions
// made before included, whichever way the store was copying: a file from another volume, a file
// kept for a program that changes it in place, a folder from another volume.
TEST_F(Faults, AKillDuringTheStoresCopyLeavesNoListedVersionItCannotGiveBack) {
  char templ[] = "/dev/shm/velora-faults-XXXXXX";
  if (!::mkdtemp(templ)) GTEST_SKIP() << "no /dev/shm";
  const fs::path other(templ);
  struct Case {
    const char* name;
    fs::path path;
    bool folder;
    std::function<std::expected<std::optional<std::string>, std::string>(const fs::path&)> take;
  } cases[] = {
      {"a file on another volume", other / "отчёт.txt", false,
       [](const fs::path& p) { return backup::guard_replace(p, "write_file"); }},
      {"a file kept for a program", user("документ.docx"), false,
       [](const fs::path& p) { return backup::guard_copy(p, "convert_document"); }},
      {"a folder on another volume", other / "папка", true,
       [](const fs::path& p) {
         auto held = backup::lock();
         auto e = backup::snapshot(*backup::store_root(), p, "delete_file", backup::now_seconds());
         if (!e) return std::expected<std::optional<std::string>, std::string>(std::unexpect, e.error());
         return std::expected<std::optional<std::string>, std::string>(e->id);
       }},
  };
  for (const auto& [c, ends_itself] : {std::pair{&cases[0], false}, {&cases[0], true}, {&cases[1], false},
                                         {&cases[1], true}, {&cases[2], false}, {&cases[2], true}}) {
    SCOPED_TRACE(c->name);
    SCOPED_TRACE(ends_itself ? "ends itself" : "killed");
    const fs::path path = c->path.parent_path() / ((ends_itself ? "2-" : "1-") + c->path.filename().string());
    auto version = [&](const std::string& text) {
      if (c->folder) spit(path / "часть.txt", text);
      else spit(path, text);
    };
    // Two versions kept the ordinary way.
    for (const char* text : {"первая", "вторая"}) {
      version(text);
      now += 10;
      auto kept = c->take(path);
      ASSERT_TRUE(kept && *kept) << (kept ? "nothing kept" : kept.error());
    }
    version("третья");
    int stopped[2];
    ASSERT_EQ(::pipe(stopped), 0);
    now += 10;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(stopped[0]);
      backup::testing::set_copy_hook([&] {
        // A runner that must end in the middle of a call removes what it was writing first.
        if (ends_itself) {
          velora_tools::remove_own_recorded_temporaries();
          (void)!::write(stopped[1], "x", 1);
          ::_exit(0);
        }
        (void)!::write(stopped[1], "x", 1);
        for (;;) ::pause();
      });
      (void)c->take(path);
      ::_exit(0);
    }
    ::close(stopped[1]);
    char got = 0;
    const bool reached = ::read(stopped[0], &got, 1) == 1;
    ::close(stopped[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(reached) << "the copy never reached the point of the kill";

    // The next start.
    velora_tools::sweep_recorded_temporaries();
    auto listed = backup::list_backups({{"path", path.string()}});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["count"], 2);
    std::vector<std::string> given_back;
    for (const auto& entry : (*listed)["backups"]) {
      EXPECT_EQ(restore(path, entry["backup_id"]), "") << entry.dump();
      given_back.push_back(slurp(c->folder ? path / "часть.txt" : path));
    }
    EXPECT_EQ(given_back, (std::vector<std::string>{"вторая", "первая"}));
    for (const auto& item : fs::directory_iterator(files()))
      EXPECT_FALSE(item.path().filename().string().starts_with(".velora-backup-")) << item.path();
  }
  fs::remove_all(other);
}

}  // namespace
