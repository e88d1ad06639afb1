// The pairing screens' commands: QR codes read back by a real decoder, messenger links handed to a
// stub xdg-open, start at login, launch arguments and the keep-awake rule.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "socket_server/socket_server.hpp"
#include "velora_lib/app_process.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_lib/keep_awake.hpp"
#include "velora_lib/remote.hpp"
#include "velora_testing/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velora_testing::SocketServer;

const std::string kBot = std::string("https://") + VELORA_TEST_LINK_HOST_1 + "/";
const std::string kSite = std::string("https://") + VELORA_TEST_SITE_HOST + "/app#pc=";

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

TEST(ConnectionLinks, LengthPrefixAndCaseDecide) {
  struct Case {
    std::string text;
    bool qr, open;
  } cases[] = {
      {kBot.substr(0, 13), kBot.size() >= 13, kBot.size() >= 13},
      {kBot + "velora_bot?start=abc", true, true},
      {kBot + std::string(512 - kBot.size(), 'a'), true, true},
      {kBot + std::string(513 - kBot.size(), 'a'), false, false},
      {kSite + "123456", true, false},
      {"HTTPS://" + kBot.substr(8) + "x", false, false},
      {"http://" + kBot.substr(8) + "xx", false, false},
      {"https://example.org/abc", false, false},
  };
  for (const auto& c : cases) {
    if (c.text.size() < 13 && c.qr) continue;
    EXPECT_EQ(velora_lib::remote::remote_qr_svg(c.text).has_value(), c.qr) << c.text;
    EXPECT_EQ(velora_lib::remote::is_connection_link(c.text, false), c.open) << c.text;
  }
  EXPECT_EQ(velora_lib::remote::remote_qr_svg("short").error(), "QR-код рисуется только для ссылки подключения");
  EXPECT_EQ(velora_lib::remote::remote_open_link(kSite + "1234").error(), "Открывается только ссылка подключения");
}

TEST(QrCode, DecodesToTheExactLinkAndKeepsTheSizeRule) {
  if (!have("rsvg-convert") || !have("zbarimg")) GTEST_SKIP() << "rsvg-convert and zbarimg are not installed";
  velora_testing::TempHome home;
  const std::string links[] = {
      kBot.size() >= 13 ? kBot.substr(0, 13) : kBot + "a",
      kSite + "AbCdEf0123456789",
      kBot + "Velora_Bot?start=" + std::string(120, 'Q') + "x",
      kBot + std::string(512 - kBot.size(), 'z'),
  };
  for (const auto& link : links) {
    auto svg = velora_lib::remote::remote_qr_svg(link);
    ASSERT_TRUE(svg.has_value()) << link;
    EXPECT_EQ(svg->find('\n'), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*svg, m, std::regex(R"re(width="(\d+)" height="(\d+)")re")));
    int s = std::stoi(m[1]);
    EXPECT_EQ(s, std::stoi(m[2]));
    // The first dark module is the top-left finder's corner at (4u, 4u); u from the side.
    ASSERT_TRUE(std::regex_search(*svg, m, std::regex(R"re(d="M(\d+) (\d+)h(\d+)v)re")));
    int u = std::stoi(m[3]);
    EXPECT_EQ(std::stoi(m[1]), 4 * u);
    EXPECT_EQ(std::stoi(m[2]), 4 * u);
    int side = s / u;
    EXPECT_EQ(s % u, 0);
    int n = side - 8;
    EXPECT_EQ((n - 17) % 4, 0) << n;
    EXPECT_EQ(u, std::max(1, (200 + side - 1) / side));
    EXPECT_GE(s, 200);
    auto file = home.path() / "qr.svg";
    std::ofstream(file) << *svg;
    std::string decoded = run("rsvg-convert -w " + std::to_string(s * 2) + " " + file.string() + " -o " +
                              (home.path() / "qr.png").string() + " && zbarimg --raw -q " +
                              (home.path() / "qr.png").string());
    while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
    EXPECT_EQ(decoded, link);
  }
}

TEST(QrCode, SvgSizesFollowTheModuleRule) {
  struct Case {
    int version, u, s;
  } cases[] = {{1, 7, 203}, {2, 7, 231}, {3, 6, 222}, {4, 5, 205}, {7, 4, 212}, {11, 3, 207}, {19, 2, 202}, {40, 2, 370}};
  for (const auto& c : cases) {
    int n = 17 + 4 * c.version;
    auto svg = velora_lib::remote::qr_svg(n, [](int r, int col) { return r == 0 && col == 0; });
    EXPECT_NE(svg.find("width=\"" + std::to_string(c.s) + "\" height=\"" + std::to_string(c.s) + "\""),
              std::string::npos)
        << c.version;
    auto four = std::to_string(4 * c.u);
    EXPECT_NE(svg.find("d=\"M" + four + " " + four + "h" + std::to_string(c.u) + "v" + std::to_string(c.u) + "H" +
                       four + "V" + four + "\"/>"),
              std::string::npos)
        << c.version;
  }
}

TEST(OpenLink, TheLinkArrivesAsOneArgumentAndNothingElseRuns) {
  velora_testing::TempHome home;
  auto bin = home.path() / "bin";
  fs::create_directories(bin);
  auto record = home.path() / "argv.txt";
  auto pwned = home.path() / "pwned";
  {
    std::ofstream stub(bin / "xdg-open");
    stub << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << record << ".tmp\nmv " << record
         << ".tmp " << record << "\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  std::string link = kBot + "x;$(touch " + pwned.string() + ")`touch " + pwned.string() + "`";
  auto r = velora_lib::remote::remote_open_link(link);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(SocketServer::wait_for([&] { return fs::exists(record); }, 10s));
  std::ifstream in(record);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, link + "\n");
  EXPECT_FALSE(fs::exists(pwned));
}

TEST(LaunchArgs, OnlyTheExactWordCounts) {
  struct Case {
    std::vector<std::string> args;
    bool found;
  } cases[] = {{{"/usr/bin/velora", "--autostart"}, true},
               {{"--autostart"}, true},
               {{"/usr/bin/velora", "--Autostart"}, false},
               {{"/usr/bin/velora", "--autostart=1"}, false},
               {{"/usr/bin/velora", "-autostart"}, false},
               {{"/usr/bin/velora", "\xff", "--autostart"}, true},
               {{"/usr/bin/velora"}, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(velora_lib::remote::note_launch_args(c.args), c.found);
    EXPECT_EQ(velora_lib::commands::launched_by_autostart(), c.found);
  }
}

TEST(Autostart, FollowsTheSwitchAndAnswersTheStateAfterIt) {
  velora_testing::TempHome home;
  ::unsetenv("VELORA_E2E");
  ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
  velora_platform::desktop::Autostart entry{"velora.desktop", "VELORA", "/usr/bin/velora", {"--autostart"}};
  EXPECT_EQ(velora_lib::remote::remote_autostart(std::nullopt, entry), false);
  EXPECT_EQ(velora_lib::remote::remote_autostart(true, entry), true);
  EXPECT_TRUE(fs::exists(velora_platform::desktop::autostart_path(entry)));
  EXPECT_EQ(velora_lib::remote::remote_autostart(std::nullopt, entry), true);
  EXPECT_EQ(velora_lib::remote::remote_autostart(false, entry), false);

  // In an end-to-end run the login items stay as they are.
  ::setenv("VELORA_E2E", "", 1);
  EXPECT_EQ(velora_lib::remote::remote_autostart(true, entry), true);
  EXPECT_EQ(velora_lib::remote::remote_autostart(std::nullopt, entry), false);
  EXPECT_FALSE(fs::exists(velora_platform::desktop::autostart_path(entry)));
  ::unsetenv("VELORA_E2E");
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(DeviceName, IsTheHostName) {
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(velora_lib::remote::remote_device_name(), std::string(buf));
}

// ---- keep-awake ----

struct FakePlatform : velora_lib::keep_awake::platform::Platform {
  std::atomic<int> power{2};  // 0 ac, 1 battery, 2 unknown
  std::atomic<int> takes{0}, releases{0}, held{0};
  std::atomic<bool> refuse{false};
  std::expected<velora_lib::keep_awake::platform::Assertion, std::string> take(const std::string& name) override {
    EXPECT_EQ(name, "VELORA remote control");
    ++takes;
    if (refuse) return std::unexpected(std::string("Inhibit: refused"));
    ++held;
    return velora_lib::keep_awake::platform::Assertion{42};
  }
  void release(velora_lib::keep_awake::platform::Assertion a) override {
    EXPECT_EQ(a.fd, 42);
    ++releases;
    --held;
  }
  velora_lib::keep_awake::Power power_source() override {
    return static_cast<velora_lib::keep_awake::Power>(power.load());
  }
};

TEST(KeepAwake, HoldsOnlyWhileWantedOnMainsPower) {
  velora_testing::TempHome home;
  auto owned = std::make_unique<FakePlatform>();
  auto* p = owned.get();
  velora_lib::keep_awake::KeepAwake k(std::move(owned), 50ms);
  auto json = [](const velora_lib::keep_awake::KeepAwakeStatus& s) { return velora_lib::keep_awake::to_json(s).dump(); };
  EXPECT_EQ(json(k.remote_keep_awake(std::nullopt)), R"({"wanted":false,"holding":false,"power":"unknown"})");
  EXPECT_FALSE(k.thread_started());

  p->power = 0;
  EXPECT_EQ(json(k.remote_keep_awake(true)), R"({"wanted":true,"holding":true,"power":"ac"})");
  EXPECT_EQ(json(k.remote_keep_awake(true)), R"({"wanted":true,"holding":true,"power":"ac"})");
  EXPECT_EQ(p->takes, 1);
  EXPECT_TRUE(k.thread_started());

  // Unplugged: the thread lets go by itself.
  p->power = 1;
  ASSERT_TRUE(SocketServer::wait_for([&] { return p->releases == 1; }, 10s));
  EXPECT_EQ(json(k.remote_keep_awake(std::nullopt)), R"({"wanted":true,"holding":false,"power":"battery"})");
  // Plugged in again: taken again without a call.
  p->power = 0;
  ASSERT_TRUE(SocketServer::wait_for([&] { return p->held == 1; }, 10s));
  // Not wanted: released at once, the last power kept.
  EXPECT_EQ(json(k.remote_keep_awake(false)), R"({"wanted":false,"holding":false,"power":"ac"})");
  EXPECT_EQ(p->held, 0);
  // A refusal is retried at the next pass.
  p->refuse = true;
  EXPECT_EQ(json(k.remote_keep_awake(true)), R"({"wanted":true,"holding":false,"power":"ac"})");
  int before = p->takes;
  ASSERT_TRUE(SocketServer::wait_for([&] { return p->takes > before; }, 10s));
  p->refuse = false;
  ASSERT_TRUE(SocketServer::wait_for([&] { return p->held == 1; }, 10s));
  k.remote_keep_awake(false);
}

// The page reads the command's answer with its members in a fixed order.
TEST(KeepAwake, TheCommandAnswersWantedHoldingPowerInThatOrder) {
  velora_lib::state::Registry states;
  velora_lib::ipc::Router router(states, [](std::function<void()> fn) { fn(); });
  velora_lib::keep_awake::register_commands(router);
  std::string answer;
  router.invoke(velora_lib::ipc::Invocation{
      "remote_keep_awake", nlohmann::json{{"wanted", nullptr}}, "main", "main",
      velora_lib::ipc::Responder("remote_keep_awake", [&](bool, nlohmann::ordered_json v) { answer = v.dump(); }),
      {}});
  EXPECT_EQ(answer, R"({"wanted":false,"holding":false,"power":"unknown"})");
}

TEST(KeepAwake, PowerSourceFromTheSupplyFolder) {
  velora_testing::TempHome home;
  struct Supply {
    std::string name, type, online;
  };
  struct Case {
    const char* what;
    std::vector<Supply> supplies;
    bool folder;
    velora_lib::keep_awake::Power power;
  } cases[] = {
      {"laptop plugged in", {{"AC", "Mains", "1"}, {"BAT0", "Battery", ""}}, true, velora_lib::keep_awake::Power::Ac},
      {"laptop on battery", {{"AC", "Mains", "0"}, {"BAT0", "Battery", ""}}, true, velora_lib::keep_awake::Power::Battery},
      {"on a UPS", {{"ups", "UPS", ""}}, true, velora_lib::keep_awake::Power::Battery},
      {"desktop", {}, true, velora_lib::keep_awake::Power::Ac},
      {"mains only, offline", {{"AC", "Mains", "0"}}, true, velora_lib::keep_awake::Power::Unknown},
      {"no folder", {}, false, velora_lib::keep_awake::Power::Unknown},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto root = home.path() / ("ps" + std::to_string(i++));
    if (c.folder) fs::create_directories(root);
    for (const auto& s : c.supplies) {
      fs::create_directories(root / s.name);
      std::ofstream(root / s.name / "type") << s.type << "\n";
      if (!s.online.empty()) std::ofstream(root / s.name / "online") << s.online << "\n";
    }
    EXPECT_EQ(velora_lib::keep_awake::platform::power_source_at(root), c.power) << c.what;
  }
}

}  // namespace

namespace {

TEST(KeepAwake, TheRealPlatformAnswersWithoutASystemBus) {
  velora_testing::TempHome home;
  velora_lib::keep_awake::KeepAwake k(velora_lib::keep_awake::platform::linux_platform(
      "unix:path=" + (home.path() / "no-bus").string(), home.path() / "no-supplies"));
  auto s = k.remote_keep_awake(true);
  EXPECT_TRUE(s.wanted);
  EXPECT_FALSE(s.holding);
  EXPECT_EQ(s.power, velora_lib::keep_awake::Power::Unknown);
  EXPECT_FALSE(k.remote_keep_awake(false).holding);
}

}  // namespace
