// The store commands through the real router, as a page calls them: argument keys, answers in
// their JSON shapes (null, lists, records) and failures as texts.

#include <gtest/gtest.h>

#include "velora_lib/commands.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_platform/shell.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_base/base64.hpp"

namespace {

using nlohmann::json;
using namespace velora_lib;

struct Router {
  state::Registry states;
  ipc::Router router{states, nullptr};  // every command inline
  Router() { commands::register_all(router); }

  std::pair<bool, json> call(const std::string& cmd, json args = json::object()) {
    std::pair<bool, json> out{false, nullptr};
    router.invoke(ipc::Invocation{cmd, std::move(args), "main", "main",
                                  ipc::Responder(cmd, [&](bool ok, json v) { out = {ok, std::move(v)}; }), {}});
    return out;
  }
  // The answer as the page receives it, keys in the order they are sent.
  std::string call_text(const std::string& cmd, json args) {
    std::string out;
    router.invoke(ipc::Invocation{cmd, std::move(args), "main", "main",
                                  ipc::Responder(cmd, [&](bool, nlohmann::ordered_json v) { out = v.dump(); }), {}});
    return out;
  }
};

TEST(StoreCommands, PageCallsAndAnswers) {
  velora_testing::TempHome home;
  Router r;
  using P = std::pair<bool, json>;
  EXPECT_EQ(r.call("chat_store_load"), P(true, nullptr));
  EXPECT_EQ(r.call("chat_store_write", {{"chatId", "c1"}, {"content", "{\"a\":1}"}}), P(true, nullptr));
  EXPECT_EQ(r.call("chat_store_index", {{"ids", {"c1"}}}), P(true, 0));
  EXPECT_EQ(r.call("chat_store_load"), P(true, json::array({"{\"a\":1}"})));
  EXPECT_EQ(r.call("chat_store_write", {{"chatId", "index"}, {"content", "x"}}), P(false, "Некорректный id задачи"));
  // The start reads the newest chats and learns the rest's ids; the rest are read by id.
  EXPECT_EQ(r.call("chat_store_write", {{"chatId", "c2"}, {"content", "{\"b\":2}"}}), P(true, nullptr));
  EXPECT_EQ(r.call("chat_store_index", {{"ids", {"c1", "c2"}}}), P(true, 0));
  EXPECT_EQ(r.call("chat_store_load", {{"first", 1}}),
            P(true, json({{"chats", {"{\"a\":1}"}}, {"rest", {"c2"}}, {"setAside", json::array()}})));
  EXPECT_EQ(r.call("chat_store_load", {{"ids", {"c2", "gone"}}}), P(true, json({{"chats", {"{\"b\":2}"}}, {"setAside", json::array()}})));

  EXPECT_EQ(r.call("session_load", {{"chatId", "c1"}}), P(true, nullptr));
  EXPECT_EQ(r.call("session_append", {{"chatId", "c1"}, {"lines", "a\n"}}), P(true, nullptr));
  EXPECT_EQ(r.call("session_load", {{"chatId", "c1"}}), P(true, "a\n"));
  EXPECT_EQ(r.call("session_write", {{"chatId", "c1"}, {"content", ""}}), P(true, nullptr));
  EXPECT_EQ(r.call("session_prune", {{"keep", json::array()}}), P(true, 1));
  EXPECT_EQ(r.call("session_delete", {{"chatId", "a.b"}}), P(false, "Некорректный id чата"));

  auto saved = r.call("save_pasted_attachment", {{"name", "shot.png"}, {"data", velora_base::base64::encode("png")}});
  ASSERT_TRUE(saved.first) << saved.second.dump();
  EXPECT_EQ(saved.second["kind"], "file");
  EXPECT_EQ(saved.second["size"], 3);
  EXPECT_EQ(saved.second["image"], true);
  EXPECT_EQ(r.call("attachment_preview", {{"path", saved.second["path"]}}), P(true, "data:image/png;base64,cG5n"));
  auto described = r.call("describe_attachments", {{"paths", {"/nonexistent/x.png"}}});
  EXPECT_EQ(described, P(true, json::array({{{"path", "/nonexistent/x.png"}, {"name", "x.png"}, {"kind", "missing"},
                                             {"size", nullptr}, {"image", false}}})));
  EXPECT_EQ(r.call_text("describe_attachments", {{"paths", {"/nonexistent/x.png"}}}),
            R"([{"path":"/nonexistent/x.png","name":"x.png","kind":"missing","size":null,"image":false}])");

  EXPECT_EQ(r.call("setup_starter_workspace"), P(true, {{"path", (home.path() / "velora").string()}}));
  ::unsetenv("VELORA_DEMO_SCRIPT_PATH");
  EXPECT_EQ(r.call("demo_script_read"), P(true, nullptr));

  auto log = r.call("save_task_log", {{"task", {{"id", "t1"}}}});
  ASSERT_TRUE(log.first);
  EXPECT_EQ(log.second.get<std::string>().substr(log.second.get<std::string>().size() - 8), "-t1.json");

  velora_platform::Shell::set_file_dialog_runner(
      [](const velora_platform::FileDialog&) -> velora_platform::FileDialogResult { return std::vector<std::string>{}; });
  EXPECT_EQ(r.call("select_save_file", {{"defaultName", "a.txt"}, {"extension", nullptr}}), P(true, nullptr));
  EXPECT_EQ(r.call("select_directory", {{"defaultPath", nullptr}}), P(true, nullptr));
  EXPECT_EQ(r.call("select_attachment_directory", {{"defaultPath", nullptr}}), P(true, nullptr));
  EXPECT_EQ(r.call("select_attachment_files", {{"defaultPath", nullptr}}), P(true, json::array()));
  velora_platform::Shell::set_file_dialog_runner(nullptr);

  EXPECT_EQ(r.call("file_change_preview", {{"path", "/x"}, {"backupId", "nope-1"}}),
            P(false, "Резервная копия nope-1 не найдена"));
}

}  // namespace
