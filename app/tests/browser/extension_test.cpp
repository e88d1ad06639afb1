// End to end: Debian's chromium, headless, loads the unpacked extension; the manifest that
// bridge_install wrote into its profile makes it start the real relay, whose hello and tab list
// reach the bridge on its socket.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "bridge_peer.hpp"
#include "velora_lib/bridge.hpp"
#include "velora_lib/user_browser.hpp"
#include "velora_testing/temp_home.hpp"

namespace br = velora_lib::bridge;
namespace fs = std::filesystem;
using bridge_testing::eventually;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const fs::path kExtension = fs::path(VELORA_SOURCE_DIR) / "extension";

pid_t spawn(const std::vector<std::string>& argv, int* in, int* out) {
  int i[2], o[2];
  if (::pipe2(i, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, i[0], 0);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(i[0]);
  ::close(o[1]);
  *in = i[1];
  *out = o[0];
  return pid;
}

// One line of the child's output, within the limit.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

int run(const std::vector<std::string>& argv) {
  int in = -1, out = -1;
  pid_t pid = spawn(argv, &in, &out);
  if (pid < 0) return -1;
  ::close(in);
  ::close(out);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Extension, ChromiumLoadsItAndTheRelayConnects) {
  ASSERT_TRUE(fs::exists(kExtension / "node_modules/playwright-core"))
      << "run `npm ci` in extension/ first (the suites' setup does)";
  velora_testing::TempHome home;
  auto bridge = br::BridgeState::create();
  bridge->start();

  const fs::path unpacked = home.path() / "build";
  ASSERT_EQ(run({"node", (kExtension / "build.mjs").string(), unpacked.string()}), 0);
  const fs::path profile = home.path() / ".config/chromium";
  fs::create_directories(profile);
  auto installed = br::bridge_install(*bridge);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_EQ((*installed)["manifest"]["installed"], json::array({"Chromium"}));

  int in = -1, out = -1;
  pid_t browser = spawn({"node", (kExtension / "e2e/launch.mjs").string(), (unpacked / "chromium").string(), profile.string()},
                        &in, &out);
  ASSERT_GT(browser, 0);
  auto ready = read_line(out, 120s);
  ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << ready.value_or("(no line)");
  const std::string fixture = ready->substr(6);

  EXPECT_TRUE(eventually([&] { return bridge->status()["connected"] == true && bridge->status()["extension"].is_object(); },
                         60s));
  json status = bridge->status();
  EXPECT_EQ(status["extension"]["event"], "hello");
  EXPECT_EQ(status["extension"]["browser"], "chrome");
  EXPECT_EQ(velora_lib::browser_connect::connect(*bridge, json::object()).value(),
            json({{"browser", "chrome"}, {"connected", true}}));

  bool listed = eventually(
      [&] {
        auto tabs = br::bridge_tabs(*bridge);
        if (!tabs || !(*tabs)["tabs"].is_array()) return false;
        for (const auto& t : (*tabs)["tabs"]) {
          if (t.value("url", "") == fixture && t.value("title", "") == "Fixture page" && t["agent"] == false) return true;
        }
        return false;
      },
      30s);
  EXPECT_TRUE(listed);

  // The agent's own tab: opened by the extension, read by the page script's function injected by
  // itself, and closed again, the user's fixture tab staying.
  velora_lib::user_browser::UserBrowserState routes;
  auto opened = velora_lib::user_browser::execute(*bridge, routes, "chat", "task", "open",
                                                  {{"url", fixture + "?agent"}, {"where", "user"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["surface"], "user");
  auto page = velora_lib::user_browser::execute(*bridge, routes, "chat", "task", "get_page", json::object());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["url"], fixture + "?agent") << page->dump();
  EXPECT_NE(page->dump().find("Fixture page"), std::string::npos) << page->dump();
  auto tabs = br::bridge_tabs(*bridge);
  ASSERT_TRUE(tabs) << tabs.error();
  int agent_tabs = 0;
  for (const auto& t : (*tabs)["tabs"]) agent_tabs += t["agent"] == true;
  EXPECT_EQ(agent_tabs, 1) << tabs->dump();
  auto users = velora_lib::user_browser::execute(*bridge, routes, "chat", "task", "close_tab", {{"index", 0}});
  EXPECT_FALSE(users);
  ASSERT_TRUE(velora_lib::user_browser::execute(*bridge, routes, "chat", "task", "close", json::object()));
  EXPECT_TRUE(eventually([&] {
    auto now = br::bridge_tabs(*bridge);
    if (!now) return false;
    bool agent = false, fixture_tab = false;
    for (const auto& t : (*now)["tabs"]) {
      agent = agent || t["agent"] == true;
      fixture_tab = fixture_tab || t.value("url", "") == fixture;
    }
    return !agent && fixture_tab;
  }));

  ::close(in);  // the launcher closes the browser when its input ends
  bool ended = eventually([&] { return ::waitpid(browser, nullptr, WNOHANG) == browser; }, 30s);
  if (!ended) {
    ::kill(-browser, SIGKILL);
    ::waitpid(browser, nullptr, 0);
  }
  ::close(out);
}

}  // namespace
