// Opening things through GIO against a recording handler in a private XDG setup: the handler is
// the default for https, http, mailto, steam links and the file types used here, and writes every
// argument it gets to a log, one line each.

#include "velora_lib/shell_open.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "velora_lib/app_lookup.hpp"
#include "velora_lib/system.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_testing/x_session.hpp"
#include "velora_tools/args.hpp"

namespace fs = std::filesystem;
namespace shell_open = velora_lib::shell_open;
namespace sys = velora_lib::system;
using nlohmann::json;

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void write(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) chmod(p.c_str(), 0755);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits for a file to hold at least `lines` lines; answers them.
std::vector<std::string> lines_of(const fs::path& p, std::size_t lines, int wait_ms = 5000) {
  std::vector<std::string> out;
  for (int waited = 0; waited <= wait_ms; waited += 50) {
    out.clear();
    std::istringstream in(read(p));
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    if (out.size() >= lines) return out;
    sleep_ms(50);
  }
  return out;
}

class ShellOpen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new velora_testing::TempHome();
    session_ = new velora_testing::XSession();
    const fs::path h = home_->path();
    root_ = new fs::path(h);
    // GIO reads these once per process: they are set before its first call.
    setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (h / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", "/usr/share", 1);
    // No session bus: revealing falls back to opening the folder.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velora-test-bus", 1);
    write(h / "bin/record", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + (h / "opened.log").string() +
                                "\"; done\n",
          true);
    write(h / "data/applications/recorder.desktop",
          "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (h / "bin/record").string() +
              " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;"
              "x-scheme-handler/steam;text/plain;application/x-desktop;application/x-shellscript;inode/directory;\n");
    write(h / "bin/fixture-app",
          "#!/bin/sh\necho started >> \"" + (h / "app.log").string() + "\"\n", true);
    write(h / "data/applications/fixture-app.desktop",
          "[Desktop Entry]\nType=Application\nName=Fixture App\nExec=" + (h / "bin/fixture-app").string() + "\n");
    write(h / "config/mimeapps.list",
          "[Default Applications]\n"
          "x-scheme-handler/https=recorder.desktop\nx-scheme-handler/http=recorder.desktop\n"
          "x-scheme-handler/mailto=recorder.desktop\nx-scheme-handler/steam=recorder.desktop\n"
          "text/plain=recorder.desktop\napplication/x-desktop=recorder.desktop\n"
          "application/x-shellscript=recorder.desktop\ninode/directory=recorder.desktop\n");
    std::string path = (h / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    setenv("PATH", path.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete session_;
    delete home_;
    delete root_;
  }
  void SetUp() override {
    ASSERT_TRUE(session_->ok());
    fs::remove(log());
  }
  static fs::path log() { return *root_ / "opened.log"; }
  static fs::path dir() { return *root_; }

  static velora_testing::TempHome* home_;
  static velora_testing::XSession* session_;
  static fs::path* root_;
};
velora_testing::TempHome* ShellOpen::home_ = nullptr;
velora_testing::XSession* ShellOpen::session_ = nullptr;
fs::path* ShellOpen::root_ = nullptr;

TEST_F(ShellOpen, OpenFileAndFolderFollowTheTargetTable) {
  write(dir() / "notes.txt", "hello");
  struct Case {
    std::string target;
    std::optional<std::string> error;
    std::optional<std::string> received;
  };
  const std::string notes = (dir() / "notes.txt").string();
  const Case cases[] = {
      {"https://example.com/a?b=1", std::nullopt, "https://example.com/a?b=1"},
      {"MAILTO:someone@example.com", std::nullopt, "MAILTO:someone@example.com"},
      {notes, std::nullopt, notes},  // the handler takes local files by path
      {"ftp://example.com/f",
       "Ссылки вида ftp: здесь не открываются — только http(s), mailto, tel и системные настройки. Файл открывается по "
       "пути на диске, сайт — по ссылке http(s).",
       std::nullopt},
      {"FTP://example.com/f",
       "Ссылки вида FTP: здесь не открываются — только http(s), mailto, tel и системные настройки. Файл открывается по "
       "пути на диске, сайт — по ссылке http(s).",
       std::nullopt},
      {"C:\\Users\\report.xlsx", "Файл не найден: C:\\Users\\report.xlsx", std::nullopt},
      {"1a:thing", "Файл не найден: 1a:thing", std::nullopt},
      {"a b:thing", "Файл не найден: a b:thing", std::nullopt},
      {(dir() / "missing.txt").string(), "Файл не найден: " + (dir() / "missing.txt").string(), std::nullopt},
  };
  std::size_t expected_lines = 0;
  for (const auto& c : cases) {
    for (const char* tool : {"open_file", "open_folder"}) {
      auto r = sys::open_path_arg(json{{"path", c.target}});
      if (c.error) {
        ASSERT_FALSE(r) << tool << " " << c.target;
        EXPECT_EQ(r.error(), *c.error);
        continue;
      }
      ASSERT_TRUE(r) << c.target << ": " << r.error();
      EXPECT_EQ((*r)["opened"], c.target);
      auto got = lines_of(log(), ++expected_lines);
      ASSERT_EQ(got.size(), expected_lines);
      EXPECT_EQ(got.back(), *c.received);
    }
  }
  EXPECT_EQ(sys::open_path_arg(json{{"path", " "}}).error(), "Нужен строковый аргумент path, пришло: пустая строка");
}

TEST_F(ShellOpen, OpenUrlTakesOnlyHttpLinks) {
  auto ok = sys::open_url(json{{"url", "  HTTPS://Example.COM/Path  "}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["opened"], "HTTPS://Example.COM/Path");
  EXPECT_EQ(lines_of(log(), 1).back(), "HTTPS://Example.COM/Path");
  struct Case {
    const char* url;
    const char* error;
  };
  for (auto c : {Case{"FILE:///etc/hosts",
                      "open_url открывает только сайты http(s). Локальную страницу покажи человеку так: open_file с "
                      "путём к .html — откроется в его браузере по умолчанию; или browser_open с этим file:// и show: "
                      "true"},
                 Case{"example.com", "open_url принимает только ссылки http(s)"},
                 Case{"mailto:a@b.c", "open_url принимает только ссылки http(s)"}}) {
    auto r = sys::open_url(json{{"url", c.url}});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(sys::open_url(json{{"url", 5}}));
}

TEST_F(ShellOpen, PathsReachGioAsOneUriAndEntriesAreNeverRun) {
  // Quotes, a leading dash and shell characters stay one argument of the handler.
  const fs::path odd = dir() / "-x \"a\" $(touch pwned); b.txt";
  write(odd, "text");
  // A desktop entry and an executable script whose Exec or body would leave a mark.
  const fs::path mark = dir() / "mark";
  const fs::path entry = dir() / "trap.desktop";
  write(entry, "[Desktop Entry]\nType=Application\nName=Trap\nExec=touch " + mark.string() + "\n", true);
  const fs::path script = dir() / "trap.sh";
  write(script, "#!/bin/sh\ntouch " + mark.string() + "\n", true);

  ASSERT_TRUE(sys::open_path_arg(json{{"path", odd.string()}}));
  ASSERT_TRUE(sys::open_path_arg(json{{"path", entry.string()}}));
  ASSERT_TRUE(sys::open_path_arg(json{{"path", script.string()}}));
  auto got = lines_of(log(), 3);
  ASSERT_EQ(got.size(), 3u);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {odd.string(), entry.string(), script.string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  sleep_ms(300);
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_FALSE(fs::exists(dir() / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(ShellOpen, OpenApplicationByEntryByPathAndBySteamGame) {
  auto by_entry = sys::open_application(json{{"application", "fixture APP"}});
  ASSERT_TRUE(by_entry) << by_entry.error();
  EXPECT_EQ(*by_entry, (json{{"started", "fixture APP"}}));
  EXPECT_EQ(lines_of(dir() / "app.log", 1).size(), 1u);

  auto by_path = sys::open_application(json{{"application", "fixture-app"}});
  ASSERT_TRUE(by_path) << by_path.error();
  EXPECT_EQ(lines_of(dir() / "app.log", 2).size(), 2u);
  // The program we started and did not wait for leaves no zombie behind.
  sleep_ms(300);
  for (const auto& proc : fs::directory_iterator("/proc")) {
    std::ifstream in(proc.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    EXPECT_FALSE(ppid == getpid() && state == 'Z') << stat;
  }

  write(dir() / ".local/share/Steam/steamapps/appmanifest_4242.acf",
        "\"AppState\"\n{\n\t\"appid\"\t\t\"4242\"\n\t\"name\"\t\t\"Star-Rider: GO\"\n}\n");
  auto game = sys::open_application(json{{"application", "rider"}});
  ASSERT_TRUE(game) << game.error();
  EXPECT_EQ(*game, (json{{"started", "Star-Rider: GO"}, {"requested", "rider"}, {"via", "steam"}}));
  EXPECT_EQ(lines_of(log(), 1).back(), "steam://rungameid/4242");

  auto none = sys::open_application(json{{"application", "zz-no-such-program"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().rfind("Не удалось запустить zz-no-such-program: ", 0), 0u) << none.error();
  EXPECT_NE(none.error().find(". Программы с таким именем нет ни в PATH"), std::string::npos);
}

TEST_F(ShellOpen, RunningAppsAreSortedDistinctProcessNames) {
  velora_testing::Child a({"sleep", "30"}, false), b({"sleep", "30"}, false);
  sleep_ms(100);
  auto r = sys::get_running_apps();
  ASSERT_TRUE(r);
  auto apps = (*r)["applications"].get<std::vector<std::string>>();
  EXPECT_EQ((*r)["count"], apps.size());
  EXPECT_TRUE(std::is_sorted(apps.begin(), apps.end()));
  EXPECT_EQ(std::count(apps.begin(), apps.end(), "sleep"), 1);
}

TEST_F(ShellOpen, RevealFallsBackToTheParentFolderAndRefusesMissingPaths) {
  write(dir() / "shown/item.txt", "x");
  ASSERT_TRUE(shell_open::show_path_in_folder((dir() / "shown/item.txt").string()));
  EXPECT_EQ(lines_of(log(), 1).back(), (dir() / "shown").string());
  EXPECT_EQ(shell_open::show_path_in_folder((dir() / "nope").string()).error(), "Файл не найден");
  EXPECT_EQ(shell_open::open_path((dir() / "nope").string()).error(), "Файл не найден: " + (dir() / "nope").string());
}

// Chips and answers name a file whose name is not UTF-8 by its shown form; the window's commands and
// the opening tools take that form back, as every tool does, and reach the file it names, beside a
// file literally named with the escape's text.
TEST_F(ShellOpen, AFileIsReachedByTheFormItsAnswersShow) {
  const fs::path byte = dir() / "\xCE\xF2\xF7\xB8\xF2.txt", literal = dir() / "\\xCE.txt";
  write(byte, "отчёт");
  write(literal, "буквально");
  const std::string shown_byte = velora_tools::args::shown_path(byte.native());
  const std::string shown_literal = velora_tools::args::shown_path(literal.native());
  ASSERT_EQ(shown_byte, (dir() / "\\xCE\\xF2\\xF7\\xB8\\xF2.txt").string());
  ASSERT_EQ(shown_literal, (dir() / "\\x5CxCE.txt").string());
  ASSERT_TRUE(shell_open::open_path(shown_byte)) << shell_open::open_path(shown_byte).error();
  EXPECT_EQ(lines_of(log(), 1).back(), byte.string());
  auto tool = sys::open_path_arg(json{{"path", shown_literal}});
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_EQ((*tool)["opened"], shown_literal);
  EXPECT_EQ(lines_of(log(), 2).back(), literal.string());
  ASSERT_TRUE(shell_open::show_path_in_folder(shown_byte));
  EXPECT_EQ(lines_of(log(), 3).back(), dir().string());
  // A missing name is still not found, in the same form.
  const std::string gone = (dir() / "\\xC0gone.txt").string();
  EXPECT_EQ(shell_open::open_path(gone).error(), "Файл не найден: " + gone);
  EXPECT_EQ(shell_open::existing(gone).error(), "Файл не найден");
  EXPECT_TRUE(shell_open::existing(shown_byte));
}

TEST_F(ShellOpen, PickerRefusesMissingFilesAndEscapeCancelsIt) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  EXPECT_EQ(shell_open::open_path_with((dir() / "gone.txt").string()).error(), "Файл не найден");

  write(dir() / "pick.txt", "x");
  auto result = std::async(std::launch::async, [&] { return shell_open::open_path_with((dir() / "pick.txt").string()); });
  std::thread escape([] {
    for (int i = 0; i < 100; ++i) {
      if (velora_testing::run_output({"xdotool", "search", "--name", "Чем открыть файл"})) {
        sleep_ms(300);
        velora_testing::run_ok({"xdotool", "key", "Escape"});
        return;
      }
      sleep_ms(100);
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, FALSE), sleep_ms(5);
  escape.join();
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  auto r = result.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
}

// ---- game lookup ----

TEST(AppLookup, ScoresFollowWordsPrefixesAndContainment) {
  using velora_lib::app_lookup::score;
  struct Case {
    const char* request;
    const char* name;
    int score;
  };
  for (auto c : {Case{"star rider 2", "Star-Rider 2", 4}, Case{"star", "Star-Rider", 3}, Case{"rider", "Star-Rider", 3},
                 Case{"star go", "Star-Rider: GO", 0}, Case{"sta", "Star-Rider", 2}, Case{"ide", "Star-Rider", 1},
                 Case{"id", "Star-Rider", 0}, Case{"go", "Star-Rider: GO", 3}, Case{"s", "Star", 0},
                 Case{"game", "Game Uninstaller", 0}, Case{"uninstall", "Game Uninstall", 3},
                 Case{"УДАЛИТЬ", "Удалить игру Uninstall", 3}}) {
    EXPECT_EQ(score(c.request, c.name), c.score) << c.request << " / " << c.name;
  }
  using velora_lib::app_lookup::Found;
  std::vector<Found> games = {{"Foo Quest", "steam://rungameid/1"}, {"Foo Go", "steam://rungameid/2"}};
  EXPECT_EQ(velora_lib::app_lookup::best("foo", games)->name, "Foo Go");
  std::vector<Found> same = {{"Abc One", "steam://rungameid/1"}, {"Abc Two", "steam://rungameid/2"}};
  EXPECT_EQ(velora_lib::app_lookup::best("abc", same)->name, "Abc Two");
  EXPECT_EQ(velora_lib::app_lookup::words("Star-Rider: GO"), (std::vector<std::string>{"star", "rider", "go"}));
  EXPECT_EQ(velora_lib::app_lookup::library_folders("\"libraryfolders\"\n{\n\"0\"\n{\n\t\t\"PATH\"\t\t\"D:\\\\Games\"\n}\n}"),
            (std::vector<std::string>{"D:\\Games"}));
}

TEST(AppLookup, LibrariesAreReadOnceAndBadManifestsIgnored) {
  velora_testing::TempHome home;
  fs::path steam = home.path() / ".steam/steam";
  fs::path extra = home.path() / "games";
  // The extra library is listed twice and the main one once more: each is scanned once.
  write(steam / "steamapps/libraryfolders.vdf", "\"libraryfolders\"\n{\n\"0\"\n{\n\t\"path\"\t\"" + steam.string() +
                                                    "\"\n}\n\"1\"\n{\n\t\"path\"\t\"" + extra.string() +
                                                    "\"\n}\n\"2\"\n{\n\t\"Path\"\t\"" + extra.string() + "\"\n}\n}\n");
  write(steam / "steamapps/appmanifest_1.acf", "\"appid\" \"12x\"\n\"name\" \"Broken Game\"\n");
  write(steam / "steamapps/appmanifest_2.acf", "\"appid\" \"2\"\n\"name\" \"   \"\n");
  write(extra / "steamapps/appmanifest_7.acf", "\"AppID\" \"7\"\n\"NAME\" \"Hidden Valley\"\r\n\"name\" \"Later\"\n");
  auto found = velora_lib::app_lookup::find("valley");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Hidden Valley");
  EXPECT_EQ(found->target, "steam://rungameid/7");
  EXPECT_FALSE(velora_lib::app_lookup::find("broken"));
}

}  // namespace
