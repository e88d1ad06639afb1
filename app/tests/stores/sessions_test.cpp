// Session logs on a fresh HOME: appends in order and nothing for an empty one, rewrites (an empty
// one loads as ""), the 32 MiB read limit with its text, ids, delete twice, and prune by keep list.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "velora_lib/sessions.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velora_lib::sessions;
using velora_testing::slurp;
using velora_testing::spit;

fs::path folder(const velora_testing::TempHome& h) { return h.data_root() / "sessions"; }

TEST(Sessions, AppendWriteLoadDelete) {
  velora_testing::TempHome home;
  EXPECT_EQ(session_load("c1").value(), std::nullopt);
  ASSERT_TRUE(session_append("c1", ""));
  EXPECT_EQ(session_load("c1").value(), std::nullopt);  // an empty append creates nothing
  EXPECT_FALSE(fs::exists(folder(home) / "c1.jsonl"));

  ASSERT_TRUE(session_append("c1", "a\n"));
  ASSERT_TRUE(session_append("c1", "b\n"));
  EXPECT_EQ(session_load("c1").value(), std::optional<std::string>("a\nb\n"));

  ASSERT_TRUE(session_write("c1", "{\"x\":\"сжато\"}\n"));
  EXPECT_EQ(session_load("c1").value(), std::optional<std::string>("{\"x\":\"сжато\"}\n"));
  EXPECT_FALSE(fs::exists(folder(home) / "c1.jsonl.tmp"));
  ASSERT_TRUE(session_write("c1", ""));
  EXPECT_EQ(session_load("c1").value(), std::optional<std::string>(""));  // empty, not null

  ASSERT_TRUE(session_write("index", "i"));  // allowed here, unlike a chat id
  EXPECT_EQ(session_load("index").value(), std::optional<std::string>("i"));

  ASSERT_TRUE(session_delete("c1"));
  ASSERT_TRUE(session_delete("c1"));
  EXPECT_EQ(session_load("c1").value(), std::nullopt);
}

TEST(Sessions, BadIdsTouchNoFile) {
  velora_testing::TempHome home;
  for (std::string id : {std::string(81, 'a'), std::string("a.b"), std::string("a b"), std::string(""),
                         std::string("../x"), std::string("x/y"), std::string("n\0ul", 4)}) {
    for (auto r : {session_write(id, "x"), session_append(id, "x"), session_delete(id)}) {
      ASSERT_FALSE(r) << id;
      EXPECT_EQ(r.error(), "Некорректный id чата");
    }
    EXPECT_EQ(session_load(id).error(), "Некорректный id чата");
  }
  EXPECT_TRUE(session_write(std::string(80, 'a'), "x"));
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(home.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".velora", "sessions", std::string(80, 'a') + ".jsonl"}));
}

TEST(Sessions, ReadLimitAtTheBoundary) {
  velora_testing::TempHome home;
  ASSERT_TRUE(session_write("big", ""));
  fs::resize_file(folder(home) / "big.jsonl", kMaxLogBytes);  // sparse
  auto exact = session_load("big");
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)->size(), kMaxLogBytes);
  fs::resize_file(folder(home) / "big.jsonl", kMaxLogBytes + 1);
  auto over = session_load("big");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Файл памяти чата слишком большой: 33554433 байт");

  spit(folder(home) / "latin.jsonl", "caf\xe9\n");
  EXPECT_EQ(session_load("latin").error(), "stream did not contain valid UTF-8");
}

TEST(Sessions, PruneKeepsListedIdsOnly) {
  velora_testing::TempHome home;
  const auto f = folder(home);
  for (const char* n : {"a.jsonl", "a.jsonl.tmp", "b.jsonl", "b.jsonl.tmp", "notes.txt", "A.jsonl"}) spit(f / n, "x");
  fs::create_directories(f / "dir.jsonl");  // its delete fails and is not counted
  EXPECT_EQ(session_prune({"a", "not-there"}).value(), 3u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(f)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.jsonl", "a.jsonl.tmp", "notes.txt", "dir.jsonl"}));
  EXPECT_EQ(session_prune({}).value(), 2u);
  EXPECT_TRUE(fs::exists(f / "notes.txt"));
}

}  // namespace
