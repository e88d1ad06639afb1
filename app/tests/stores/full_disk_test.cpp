// The shell's own files on a real full disk: the data root on a tmpfs with no block left. Every
// store answers the one sentence that names its file, keeps what it had written before, leaves no
// temporary behind, and writes again once space is back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "velora_lib/attachments.hpp"
#include "velora_lib/chat_store.hpp"
#include "velora_lib/commands.hpp"
#include "velora_lib/integrations/connections.hpp"
#include "velora_lib/sessions.hpp"
#include "velora_lib/wake_word/config.hpp"
#include "velora_base/base64.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/small_volume.hpp"

namespace {

namespace fs = std::filesystem;
using velora_testing::slurp;

// "На диске не хватает места: {path} не записан. Освободите место и повторите." with the path as a pattern.
std::string sentence_for(const std::string& path_pattern) {
  return "На диске не хватает места: " + path_pattern + " не записан\\. Освободите место и повторите\\.";
}

std::string escaped(const fs::path& path) { return std::regex_replace(path.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

// Every file under the home but the filler, with its size and the start of its content.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().filename() == ".filler") continue;
    const std::string text = slurp(e.path());
    out[fs::relative(e.path(), root).string()] = std::to_string(text.size()) + " bytes: " + text.substr(0, 24);
  }
  return out;
}

class FullDiskStores : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk.error().empty()) GTEST_SKIP() << disk.error();
    if (const char* old = std::getenv("HOME")) old_home = old;
    ::setenv("HOME", disk.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
  }

  velora_testing::SharedSmallVolume disk{4 << 20};
  std::optional<std::string> old_home;
};

struct Write {
  const char* what;
  // The file the sentence names, as a pattern under the home.
  std::string file;
  std::function<std::expected<void, std::string>(int round)> run;
};

TEST_F(FullDiskStores, EachStoreSaysItInOneSentenceAndKeepsWhatItHad) {
  namespace connections = velora_lib::integrations::connections;
  const fs::path home = disk.path();
  const std::string root = escaped(home / ".velora");
  const std::string big(64 * 1024, 'z');
  const auto content = [&](int round) { return "{\"round\":" + std::to_string(round) + ",\"text\":\"" + big + "\"}"; };
  const auto ok = [](auto result) -> std::expected<void, std::string> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const Write writes[] = {
      {"chat", root + "/chats/c1\\.json", [&](int r) { return velora_lib::chat_store::chat_store_write("c1", content(r)); }},
      {"chat index", root + "/chats/index\\.json",
       [&](int r) { return ok(velora_lib::chat_store::chat_store_index(r == 0 ? std::vector<std::string>{"c1"} : std::vector<std::string>{"c1", "c2"})); }},
      {"session", root + "/sessions/s1\\.jsonl", [&](int r) { return velora_lib::sessions::session_write("s1", content(r) + "\n"); }},
      {"session line", root + "/sessions/s2\\.jsonl", [&](int r) { return velora_lib::sessions::session_append("s2", content(r) + "\n"); }},
      {"task record", root + "/logs/\\d{8}-\\d{6}-t1\\.json",
       [&](int r) { return ok(velora_lib::commands::save_task_log({{"id", "t1"}, {"text", content(r)}})); }},
      {"wake-word settings", escaped(home / "settings") + "/wake-word\\.json",
       [&](int r) {
         velora_lib::wake_word::config::WakeWordSettings settings;
         settings.device_id = big.substr(0, 8 * 1024 + r);
         return velora_lib::wake_word::config::save_settings(home / "settings" / "wake-word.json", settings);
       }},
      {"connections registry", root + "/connections\\.json",
       [&](int r) {
         connections::Registry registry;
         for (int i = 0; i <= r * 50; ++i)
           registry.connections.push_back({.id = "c" + std::to_string(i), .provider = "imap", .kind = "mail",
                                           .account = "user" + std::to_string(i) + "@example.test", .auth = "password"});
         return connections::save(registry);
       }},
      {"pasted file", root + "/attachments/[^/]+\\.png",
       [&](int r) { return ok(velora_lib::attachments::save_pasted("снимок.png", velora_base::base64::encode(content(r)))); }},
  };
  for (const auto& w : writes) ASSERT_TRUE(w.run(0)) << w.what;
  const auto before = files_under(home);

  ASSERT_TRUE(disk.fill(0));
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    auto result = w.run(1);
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::regex_match(result.error(), std::regex(sentence_for(w.file)))) << result.error();
  }
  // The files stand as the first round wrote them, and no temporary was left beside them.
  EXPECT_EQ(files_under(home), before);

  disk.free_all();
  for (const auto& w : writes) EXPECT_TRUE(w.run(2)) << w.what;
}

}  // namespace
