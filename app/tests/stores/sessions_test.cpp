// Session logs on a fresh HOME: appends in order and nothing for an empty one, rewrites (an empty
// one loads as ""), the 32 MiB read limit with its text, ids, delete twice, prune by keep list, and
// an append on a full disk that leaves the log as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "velora_lib/sessions.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/small_volume.hpp"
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

// A 200 KB line with 8 KB free: the append fails with the system's text and the log stays as it was
// (today's part of the line would be glued to the next append, and the page would read neither).
// A log the failed append would have begun is not left empty behind it; once there is room again
// the next append lands on its own line.
TEST(Sessions, AnAppendOnAFullDiskLeavesTheLogAsItWas) {
  velora_testing::TempHome home;
  const std::string first = "{\"role\":\"user\",\"content\":\"первый\"}\n";
  const std::string big = "{\"role\":\"tool\",\"content\":\"" + std::string(200 * 1024, 'x') + "\"}\n";
  const std::string later = "{\"role\":\"assistant\",\"content\":\"после\"}\n";
  const fs::path dir = folder(home);
  auto seen = velora_testing::on_small_volume(dir, 1 << 20, [&] {
    nlohmann::json out;
    const auto result = [](const std::expected<void, std::string>& r) { return r ? std::string("ok") : r.error(); };
    out["first"] = result(session_append("c1", first));
    if (!velora_testing::fill_volume(dir / "filler", 8192)) return std::string("{}");
    out["big"] = result(session_append("c1", big));
    out["after_big"] = slurp(dir / "c1.jsonl");
    out["new_log"] = result(session_append("c2", big));
    out["new_log_left"] = fs::exists(dir / "c2.jsonl");
    fs::remove(dir / "filler");
    out["later"] = result(session_append("c1", later));
    out["loaded"] = session_load("c1").value().value_or("(none)");
    return out.dump();
  });
  if (!seen && seen.error().starts_with("cannot mount")) GTEST_SKIP() << seen.error();
  ASSERT_TRUE(seen) << seen.error();
  const auto out = nlohmann::json::parse(*seen);
  ASSERT_TRUE(out.contains("big")) << "the volume could not be filled";
  EXPECT_EQ(out["first"], "ok");
  const auto full = [&](const char* name) {
    return "На диске не хватает места: " + (dir / name).string() + " не записан. Освободите место и повторите.";
  };
  EXPECT_EQ(out["big"], full("c1.jsonl"));
  EXPECT_EQ(out["after_big"], first);
  EXPECT_EQ(out["new_log"], full("c2.jsonl"));
  EXPECT_EQ(out["new_log_left"], false);
  EXPECT_EQ(out["later"], "ok");
  EXPECT_EQ(out["loaded"], first + later);
}

}  // namespace
