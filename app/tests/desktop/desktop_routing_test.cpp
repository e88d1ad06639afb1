// The desktop modules in the process's routing table: each name reaches its module through the
// router with the module's answer wrapped as the bridge does (failures as ok false, installed
// apps and running programs always ok, a screenshot as one "image" artifact), headless where the
// module allows it and on a real Xvfb with openbox for the computer actions and velora-tool.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "velora_lib/com_bridge.hpp"
#include "velora_lib/commands.hpp"
#include "velora_lib/tool_router.hpp"
#include "velora_lib/ui_automation.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_testing/x_session.hpp"

using namespace velora_lib;
using namespace velora_lib::tool_router;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoDisplay =
    "Нет доступа к X-дисплею — без него нажатия мыши и клавиатуры не доходят до приложений. Войдите в графический "
    "сеанс X11 (переменная DISPLAY должна указывать на работающий X-сервер, например :0) и перезапустите приложение.";

struct Routing : ::testing::Test {
  velora_testing::TempHome home;
  state::Registry states;
  json route(const std::string& name, json args = json::object()) {
    ToolRequest r;
    r.name = name;
    r.args = std::move(args);
    auto routed = commands::route_tool(states, call_label(r), r, nullptr);
    if (!routed) return json{{"rejected", routed.error().text}};
    return json(routed->to_json());
  }
};

// Without a display: every name reaches its own module (never "Неизвестный tool").
TEST_F(Routing, NamesReachTheirModulesHeadless) {
  const char* display = std::getenv("DISPLAY");
  std::optional<std::string> saved = display ? std::optional<std::string>(display) : std::nullopt;
  unsetenv("DISPLAY");

  struct Case {
    std::string name;
    json args;
    json expect;  // the whole answer
  };
  auto failure = [](std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; };
  const std::string com = com_bridge::kComMessage;
  std::vector<Case> cases = {
      {"excel_open_books", json::object(), failure(com)},
      {"excel_read", {{"book", "a.xlsx"}}, failure(com)},
      {"word_open_docs", json::object(), failure(com)},
      {"word_read", json::object(), failure(com)},
      {"ui_tree", json::object(), failure(ui_automation::kMessage)},
      {"ui_click", {{"name", "OK"}}, failure(ui_automation::kMessage)},
      // Input actions refuse before reading any argument when there is no display.
      {"mouse_click", {{"x", 1}, {"y", 1}}, failure(kNoDisplay)},
      {"keyboard_type", json::object(), failure(kNoDisplay)},
      // Mail refuses the command itself: without a connected mailbox the model is sent to connect one.
      {"email_read", json::object(), {{"rejected", "needs_connection: Почта не подключена: вызови email_connect"}}},
      {"email_accounts", json::object(), {{"ok", true}, {"data", {{"accounts", json::array()}, {"connect", "email_connect"}}}}},
      // Search and sight reach their own modules, which read their arguments first.
      {"web_search", json::object(), failure("Нужен аргумент query: 2–8 общих слов — названия, версии, текст ошибки")},
      {"look_at_screen", json::object(), failure("Нужен аргумент question: что именно найти или прочитать на снимке или изображении")},
  };
  for (const auto& c : cases) EXPECT_EQ(route(c.name, c.args), c.expect) << c.name;

  // Argument errors come from the module's own readers.
  for (const char* name : {"open_url", "open_file", "open_folder", "open_application", "print_file",
                           "clipboard_write", "default_app_for"}) {
    auto a = route(name, json::object());
    EXPECT_EQ(a["ok"], false) << name;
    EXPECT_FALSE(a["error"].get<std::string>().starts_with("Неизвестный tool")) << name << ": " << a;
  }

  auto apps = route("installed_apps");
  EXPECT_EQ(apps["ok"], true);
  EXPECT_EQ(apps["data"]["platform"], "linux");
  EXPECT_FALSE(apps.contains("artifacts"));
  auto running = route("get_running_apps", nullptr);
  EXPECT_EQ(running["ok"], true);
  EXPECT_TRUE(running["data"]["applications"].is_array());

  if (saved) setenv("DISPLAY", saved->c_str(), 1);
}

std::string run_tool(const json& request) {
  const std::string tool = std::string(VELORA_BINARY_DIR) + "/testing/velora_tool/velora-tool";
  std::string cmd = tool + " '" + request.dump() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  std::array<char, 4096> buf{};
  while (auto n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// On a real display: a click and a screenshot through the router, and velora-tool reaching the
// same modules.
TEST_F(Routing, ComputerActionsOnXvfb) {
  velora_testing::XSession session;
  ASSERT_TRUE(session.ok());

  auto click = route("mouse_click", {{"x", 100}, {"y", 120}});
  ASSERT_EQ(click["ok"], true) << click;
  EXPECT_FALSE(click.contains("artifacts"));
  EXPECT_EQ(click["data"]["observation"]["cursor"], json({{"x", 100}, {"y", 120}})) << click;

  auto shot = route("take_screenshot", json::object());
  ASSERT_EQ(shot["ok"], true) << shot;
  ASSERT_EQ(shot["artifacts"].size(), 1u) << shot;
  const auto& artifact = shot["artifacts"][0];
  EXPECT_EQ(artifact["kind"], "image");
  fs::path path = artifact["path"].get<std::string>();
  EXPECT_EQ(artifact["name"], path.filename().string());
  EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(path.extension(), ".png");

  auto size = json::parse(run_tool({{"name", "get_screen_size"}, {"args", json::object()}}), nullptr, false);
  EXPECT_EQ(size, route("get_screen_size")) << size;
  auto tool_shot = json::parse(run_tool({{"name", "take_screenshot"}, {"args", json::object()}}), nullptr, false);
  ASSERT_EQ(tool_shot["ok"], true) << tool_shot;
  EXPECT_EQ(tool_shot["artifacts"][0]["kind"], "image");
}

}  // namespace
