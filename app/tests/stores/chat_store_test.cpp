// The chat store on a fresh HOME: the id rule at its edges, loading from the index and from a folder
// scan, the 64 MiB cap and bytes that are not UTF-8, the 30 days of "removed" to the nanosecond,
// the index sweep and its count, refusals that touch nothing, and a write killed before its rename.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <set>

#include "stores/store_files.hpp"
#include "stores/store_text.hpp"
#include "velora_lib/chat_store.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/read_only_mount.hpp"
#include "velora_testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velora_lib::chat_store;
using velora_testing::slurp;
using velora_testing::spit;

struct Store {
  velora_testing::TempHome home;
  fs::path chats() const { return home.data_root() / "chats"; }
  fs::path removed() const { return chats() / "removed"; }
  // Sets a file's modification time `seconds` + `nanos` before now (negative: in the future).
  static void age(const fs::path& p, std::int64_t seconds, long nanos = 0) {
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    struct timespec t = now;
    t.tv_sec -= seconds;
    t.tv_nsec -= nanos;
    while (t.tv_nsec < 0) {
      t.tv_nsec += 1000000000;
      t.tv_sec -= 1;
    }
    const struct timespec times[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  static void set_mtime(const fs::path& p, std::time_t sec, long nsec = 0) {
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  std::set<std::string> names(const fs::path& dir) const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
  }
};

TEST(ChatStore, IdRuleAtItsEdges) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {std::string(80, 'x'), true},
      {std::string(81, 'x'), false},
      {"", false},
      {"Az09-_", true},
      {"index", false},
      {"INDEX", false},
      {"Index", false},
      {"iNdEx", false},
      {"index2", true},
      {"a.b", false},
      {"a b", false},
      {"a/b", false},
      {"..", false},
      {std::string("a\0b", 3), false},
      {"чат", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(valid_chat_id(id), ok) << id;
}

TEST(ChatStore, WriteRefusesBadIdsAndTouchesNothing) {
  Store s;
  for (std::string id : {std::string("Index"), std::string("../x"), std::string("a/b"), std::string(81, 'q'), std::string("x\0y", 3), std::string("a b")}) {
    auto r = chat_store_write(id, "{}");
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "Некорректный id задачи");
  }
  EXPECT_TRUE(s.names(s.chats()).empty());
  EXPECT_TRUE(s.names(s.home.data_root()).count("chats"));
  EXPECT_EQ(s.names(s.home.data_root()), (std::set<std::string>{"chats"}));  // nothing escaped beside it

  auto bad_list = chat_store_index({"ok", "bad id"});
  ASSERT_FALSE(bad_list);
  EXPECT_EQ(bad_list.error(), "Некорректный id задачи: bad id");
  EXPECT_FALSE(fs::exists(s.chats() / "index.json"));
}

TEST(ChatStore, LoadsFromIndexOrByScan) {
  Store s;
  EXPECT_EQ(chat_store_load().value(), std::nullopt);  // empty store

  ASSERT_TRUE(chat_store_write("a", "A"));
  ASSERT_TRUE(chat_store_write("b", "B"));
  ASSERT_TRUE(chat_store_write("c", "C"));
  Store::set_mtime(s.chats() / "a.json", 1000);
  Store::set_mtime(s.chats() / "b.json", 3000);
  Store::set_mtime(s.chats() / "c.json", 3000);  // same time as b: by id

  struct Case {
    const char* what;
    std::optional<std::string> index;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no index: scan, newest first, ties by id", std::nullopt, {"B", "C", "A"}},
      {"index order, unlisted files not loaded", R"(["a","c"])", {"A", "C"}},
      {"index with invalid and missing ids", R"(["zz","../a","c"])", {"C"}},
      {"malformed index", "[\"a\",", {"B", "C", "A"}},
      {"index with a non-text element", R"(["a",1])", {"B", "C", "A"}},
      {"index of an object", R"({"a":1})", {"B", "C", "A"}},
      {"empty index", "[]", {"B", "C", "A"}},
      {"index naming only missing files", R"(["gone","lost"])", {"B", "C", "A"}},
  };
  for (const auto& c : cases) {
    fs::remove(s.chats() / "index.json");
    if (c.index) spit(s.chats() / "index.json", *c.index);
    auto loaded = chat_store_load();
    ASSERT_TRUE(loaded) << c.what;
    ASSERT_TRUE(loaded->has_value()) << c.what;
    EXPECT_EQ(**loaded, c.expected) << c.what;
  }
}

// The program ended after a new chat was written and before the index listing it was: that chat is
// loaded (first, as a new chat is) and kept by the next index; an unlisted file older than the
// index was left out on purpose and is not brought back.
TEST(ChatStore, AChatWrittenAfterTheIndexIsLoadedAndKept) {
  Store s;
  ASSERT_TRUE(chat_store_write("old", "OLD"));
  ASSERT_TRUE(chat_store_write("a", "A"));
  ASSERT_TRUE(chat_store_index({"a"}));
  ASSERT_TRUE(chat_store_write("old", "OLD"));  // stands in for a move to "removed" that failed
  Store::set_mtime(s.chats() / "old.json", 1000);
  Store::set_mtime(s.chats() / "a.json", 1000);
  Store::set_mtime(s.chats() / "index.json", 2000);
  ASSERT_TRUE(chat_store_write("fresh", "FRESH"));
  ASSERT_TRUE(chat_store_write("fresher", "FRESHER"));
  Store::set_mtime(s.chats() / "fresh.json", 3000);
  Store::set_mtime(s.chats() / "fresher.json", 4000);

  auto loaded = chat_store_load();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, (std::vector<std::string>{"FRESHER", "FRESH", "A"}));
  EXPECT_TRUE(chat_store_set_aside().empty());
  ASSERT_TRUE(chat_store_index({"fresher", "fresh", "a"}));
  EXPECT_EQ(s.names(s.chats()), (std::set<std::string>{"a.json", "fresh.json", "fresher.json", "index.json", "removed"}));
}

// A long history: the start reads the newest chats of the index and learns the ids of the rest,
// which are read later by id; an index naming every one of 2,000 chats moves none aside.
TEST(ChatStore, ALongHistoryIsReadInPartsAndKeptWhole) {
  Store s;
  fs::create_directories(s.chats());
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) {
    ids.push_back("chat-" + std::to_string(i));
    spit(s.chats() / (ids.back() + ".json"), "C" + std::to_string(i));
  }
  ASSERT_EQ(chat_store_index(ids).value(), 0u);
  EXPECT_FALSE(fs::exists(s.removed()));

  auto first = chat_store_load_first(100);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->chats.size(), 100u);
  EXPECT_EQ(first->chats.front(), "C0");
  EXPECT_EQ(first->chats.back(), "C99");
  EXPECT_EQ(first->rest, std::vector<std::string>(ids.begin() + 100, ids.end()));
  auto later = chat_store_read({first->rest.begin(), first->rest.begin() + 3});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->chats, (std::vector<std::string>{"C100", "C101", "C102"}));
  // The whole load still reads every chat.
  EXPECT_EQ(chat_store_load().value()->size(), 2000u);

  // Ids named twice come once; a named chat whose file is gone is not offered; a damaged one is
  // set aside where it is met, in the first part or in a later read.
  spit(s.chats() / "chat-1.json", "caf\xe9");
  spit(s.chats() / "chat-1500.json", "caf\xe9");
  fs::remove(s.chats() / "chat-1999.json");
  spit(s.chats() / "index.json", nlohmann::json(std::vector<std::string>{"chat-0", "chat-0", "chat-1", "chat-2", "chat-1500", "chat-1999", "chat-3"}).dump());
  Store::set_mtime(s.chats() / "index.json", std::time(nullptr) + 100);  // no file counts as newer than the index
  auto part = chat_store_load_first(2);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->chats, (std::vector<std::string>{"C0", "C2"}));
  EXPECT_EQ(part->rest, (std::vector<std::string>{"chat-1500", "chat-3"}));
  EXPECT_EQ(part->set_aside, std::vector<std::string>{"chat-1"});
  EXPECT_EQ(chat_store_set_aside(), std::vector<std::string>{"chat-1"});
  auto rest = chat_store_read(part->rest);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->chats, std::vector<std::string>{"C3"});
  EXPECT_EQ(rest->set_aside, std::vector<std::string>{"chat-1500"});
  EXPECT_EQ(s.names(s.removed()), (std::set<std::string>{"chat-1.json", "chat-1500.json"}));
}

TEST(ChatStore, OversizeAndInvalidUtf8MoveToRemoved) {
  Store s;
  fs::create_directories(s.chats());
  // Sparse files: the cap is checked on the size, and reading zeros is cheap.
  auto sparse = [&](const std::string& id, std::uintmax_t size) {
    spit(s.chats() / (id + ".json"), "");
    fs::resize_file(s.chats() / (id + ".json"), size);
  };
  sparse("exact", kMaxChatBytes);
  sparse("over", kMaxChatBytes + 1);
  spit(s.chats() / "latin1.json", "{\"t\":\"caf\xe9\"}");
  spit(s.chats() / "fine.json", "{\"t\":\"Отчёт\"}");
  spit(s.chats() / "index.json", R"(["exact","over","latin1","fine"])");
  auto loaded = chat_store_load();
  ASSERT_TRUE(loaded && loaded->has_value());
  ASSERT_EQ((*loaded)->size(), 2u);
  EXPECT_EQ((**loaded)[0].size(), kMaxChatBytes);
  EXPECT_EQ((**loaded)[1], "{\"t\":\"Отчёт\"}");
  EXPECT_EQ(s.names(s.removed()), (std::set<std::string>{"over.json", "latin1.json"}));
  EXPECT_EQ(s.names(s.chats()), (std::set<std::string>{"exact.json", "fine.json", "index.json", "removed"}));
  // The window is told which chats went aside.
  EXPECT_EQ(chat_store_set_aside(), (std::vector<std::string>{"over", "latin1"}));
  // The removal restarts the file's 30 days.
  struct stat st{};
  ASSERT_EQ(::stat((s.removed() / "latin1.json").c_str(), &st), 0);
  EXPECT_LT(std::abs(std::time(nullptr) - st.st_mtime), 60);
}

TEST(ChatStore, IndexSweepsAndCounts) {
  Store s;
  ASSERT_TRUE(chat_store_write("keep", "K"));
  ASSERT_TRUE(chat_store_write("drop1", "D1"));
  ASSERT_TRUE(chat_store_write("drop2", "D2"));
  spit(s.chats() / "x.json.tmp", "half");
  spit(s.chats() / "index.json.tmp", "half");
  fs::create_directories(s.chats() / "y.json");  // a folder named like a chat
  spit(s.chats() / "notes.txt", "n");
  fs::create_symlink(s.chats() / "keep.json", s.chats() / "link.json");
  auto count = chat_store_index({"keep", "keep"});
  ASSERT_TRUE(count) << count.error();
  // A stray temporary and two unlisted chats; the stray "index.json.tmp" is not counted, because the
  // index write itself takes that name over and renames it into place before the sweep.
  EXPECT_EQ(*count, 3u);
  EXPECT_FALSE(fs::exists(s.chats() / "index.json.tmp"));
  EXPECT_EQ(slurp(s.chats() / "index.json"), R"(["keep","keep"])");
  EXPECT_EQ(s.names(s.chats()),
            (std::set<std::string>{"keep.json", "index.json", "removed", "y.json", "notes.txt", "link.json"}));
  EXPECT_EQ(s.names(s.removed()), (std::set<std::string>{"drop1.json", "drop2.json"}));

  // Removed twice: the newer file wins.
  ASSERT_TRUE(chat_store_write("drop1", "newer"));
  EXPECT_EQ(chat_store_index({"keep"}).value(), 1u);
  EXPECT_EQ(slurp(s.removed() / "drop1.json"), "newer");

  // An empty list moves every chat.
  EXPECT_EQ(chat_store_index({}).value(), 1u);
  EXPECT_EQ(slurp(s.chats() / "index.json"), "[]");
  EXPECT_TRUE(fs::exists(s.removed() / "keep.json"));
}

TEST(ChatStore, RemovedExpiresAtTheExactBoundary) {
  Store s;
  fs::create_directories(s.removed());
  struct Case {
    const char* name;
    std::int64_t seconds;
    long nanos;
    bool stays;
  };
  // The index call takes a moment after the stamps are set: the "exact" file is aimed a little
  // into the future of the boundary so that the check lands on the kept side of it.
  const Case cases[] = {
      {"young.json", 10, 0, true},
      {"future.json", -100000, 0, true},
      {"exact.json", kRemovedKeepSeconds - 2, 0, true},
      {"over.json", kRemovedKeepSeconds, 1, false},
      {"old.json", kRemovedKeepSeconds * 2, 0, false},
  };
  for (const auto& c : cases) {
    spit(s.removed() / c.name, "x");
    Store::age(s.removed() / c.name, c.seconds, c.nanos);
  }
  fs::create_directories(s.removed() / "old-folder");
  Store::age(s.removed() / "old-folder", kRemovedKeepSeconds * 2);
  ASSERT_TRUE(chat_store_index({}));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(s.removed() / c.name), c.stays) << c.name;
  EXPECT_TRUE(fs::exists(s.removed() / "old-folder"));
}

TEST(ChatStore, AgeBoundaryToTheNanosecond) {
  const struct timespec now{1'800'000'000, 500};
  struct Case {
    struct timespec mtime;
    bool old;
  };
  const std::int64_t keep = kRemovedKeepSeconds;
  const Case cases[] = {
      {{now.tv_sec - keep, 500}, false},          // exactly 30 days and 0 ns
      {{now.tv_sec - keep, 499}, true},           // one nanosecond more
      {{now.tv_sec - keep - 1, 999999999}, true},
      {{now.tv_sec - keep + 1, 0}, false},
      {{now.tv_sec + 100, 0}, false},             // in the future
      {{0, 0}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velora_lib::store_files::older_than(c.mtime, keep, now), c.old) << c.mtime.tv_sec << "." << c.mtime.tv_nsec;
  }
}

TEST(ChatStore, AKilledWriteLeavesThePreviousChat) {
  Store s;
  ASSERT_TRUE(chat_store_write("chat", "previous version"));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    set_before_rename_hook_for_tests([] { ::kill(::getpid(), SIGKILL); });
    (void)chat_store_write("chat", "new version that never lands");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(slurp(s.chats() / "chat.json"), "previous version");
  EXPECT_EQ(slurp(s.chats() / "chat.json.tmp"), "new version that never lands");
  EXPECT_EQ(chat_store_load().value(), std::optional<std::vector<std::string>>({"previous version"}));
  EXPECT_EQ(chat_store_index({"chat"}).value(), 1u);  // the temporary swept
  EXPECT_FALSE(fs::exists(s.chats() / "chat.json.tmp"));
}

TEST(ChatStore, AFailedWriteLeavesNothingBeside) {
  Store s;
  ASSERT_TRUE(chat_store_write("chat", "kept"));
  fs::create_directory(s.chats() / "chat.json.tmp");  // the temporary name is taken
  auto r = chat_store_write("chat", "lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(slurp(s.chats() / "chat.json"), "kept");
}

// The home turns read-only under the store (a failing disk remounted so): a chat write and an index
// write each answer a sentence naming their file, with nothing of the system's words; what was
// written before stays; once the disk is writable the same writes land.
TEST(ChatStore, AReadOnlyDiskIsSaidInASentenceAndWritesLandOnceItIsWritable) {
  Store s;
  ASSERT_TRUE(chat_store_write("chat", "kept"));
  ASSERT_TRUE(chat_store_index({"chat"}));
  velora_testing::ReadOnlyMount disk(s.home.path());
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();

  auto written = chat_store_write("chat", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Диск только для чтения: " + (s.chats() / "chat.json").string() + " не записан.");
  auto indexed = chat_store_index({"chat", "other"});
  ASSERT_FALSE(indexed);
  EXPECT_EQ(indexed.error(), "Диск только для чтения: " + (s.chats() / "index.json").string() + " не записан.");
  EXPECT_EQ(slurp(s.chats() / "chat.json"), "kept");

  disk.writable();
  ASSERT_TRUE(chat_store_write("chat", "new"));
  EXPECT_EQ(slurp(s.chats() / "chat.json"), "new");
  EXPECT_FALSE(fs::exists(s.chats() / "chat.json.tmp"));
}

// How each refusal of a store's write reads: the sentences name the file; an error no sentence
// covers keeps the system's own words.
TEST(ChatStore, RefusedWritesReadAsSentences) {
  const fs::path file = "/home/анна/.velora/chats/c.json";
  const struct {
    int error_number;
    std::string text;
  } cases[] = {
      {EROFS, "Диск только для чтения: /home/анна/.velora/chats/c.json не записан."},
      {EACCES, "Нет прав на запись: /home/анна/.velora/chats/c.json не записан."},
      {EPERM, "Нет прав на запись: /home/анна/.velora/chats/c.json не записан."},
      {ENOSPC, "На диске не хватает места: /home/анна/.velora/chats/c.json не записан. Освободите место и повторите."},
      {EDQUOT, "На диске не хватает места: /home/анна/.velora/chats/c.json не записан. Освободите место и повторите."},
      {EIO, "Input/output error (os error 5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(velora_lib::store_text::write_refused(file, c.error_number), c.text) << c.error_number;
}

}  // namespace
