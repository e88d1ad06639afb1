#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/command_line.hpp"
#include "velora_tools/system.hpp"

using namespace velora_tools::system;
using velora_tools::cancel::CancelState;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

json run_ok(const json& args) {
  auto r = run_command(args);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : json();
}

// Reaps reparented grandchildren (the test process is a subreaper) and tells whether any process
// of the group is left.
bool group_alive(pid_t pgid) {
  while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
  }
  return ::kill(-pgid, 0) == 0;
}

pid_t read_pid(const fs::path& p) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(p);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

class RunCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  velora_testing::TempHome home;
};

TEST_F(RunCommand, TimeLimits) {
  struct {
    json value;
    std::int64_t limit;
  } cases[] = {{0, 1}, {5000, 1800}, {30.5, 120}, {-5, 120}, {"60", 120}, {nullptr, 120}, {1800, 1800}, {7, 7}};
  for (const auto& c : cases) EXPECT_EQ(command_time_limit(json{{"timeout_seconds", c.value}}), c.limit) << c.value;
  EXPECT_EQ(command_time_limit(json{{"command", "x"}}), 120);
}

TEST_F(RunCommand, ResultObject) {
  auto hi = run_ok(json{{"command", "echo hi; echo err >&2"}});
  EXPECT_EQ(hi.dump(), R"({"exit_code":0,"stderr":"err\n","stdout":"hi\n","success":true})");

  auto three = run_ok(json{{"command", "exit 3"}});
  EXPECT_EQ(three["exit_code"], 3);
  EXPECT_EQ(three["success"], false);

  auto killed = run_ok(json{{"command", "kill -9 $$"}});
  EXPECT_TRUE(killed["exit_code"].is_null());
  EXPECT_EQ(killed["success"], false);

  // Standard input is at its end at once.
  auto stdin_eof = run_ok(json{{"command", "cat; read x; echo rc=$?"}, {"timeout_seconds", 5}});
  EXPECT_EQ(stdin_eof["stdout"], "rc=1\n");

  auto in_cwd = run_ok(json{{"command", "pwd"}, {"cwd", home.path().string()}});
  EXPECT_EQ(in_cwd["stdout"], home.path().string() + "\n");

  auto bad_cwd = run_command(json{{"command", "pwd"}, {"cwd", (home.path() / "missing").string()}});
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error(), "No such file or directory");

  auto invalid_utf8 = run_ok(json{{"command", "printf 'a\\377b'"}});
  EXPECT_EQ(invalid_utf8["stdout"], "a\xEF\xBF\xBD" "b");
}

TEST_F(RunCommand, OutputIsCutTo50000Characters) {
  auto big = run_ok(json{{"command", "yes я | head -n 30000 | tr -d '\\n'"}});
  // 60,000 bytes of a two-byte letter: 30,000 characters, kept whole.
  EXPECT_EQ(big["stdout"].get<std::string>().size(), 60000u);
  auto bigger = run_ok(json{{"command", "head -c 60000 /dev/zero | tr '\\0' 'x'"}});
  EXPECT_EQ(bigger["stdout"], std::string(50000, 'x') + "…[truncated]");
  EXPECT_EQ(velora_tools::system::truncate("абв", 2), "аб…[truncated]");
  EXPECT_EQ(velora_tools::system::truncate("абв", 3), "абв");
}

TEST_F(RunCommand, TimeOutKillsAndExplains) {
  auto start = Clock::now();
  auto r = run_command(json{{"command", "sleep 300"}, {"timeout_seconds", 2}});
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 30s);  // stopped at its limit, long before the command's 300 s
  EXPECT_EQ(r.error(),
            "Команда не завершилась за 2 с и была остановлена. Долгоживущие процессы (сервер, watch, REPL) не "
            "запускай на переднем плане: на Windows — `start \"\" /b <команда>`, на macOS и Linux — `<команда> &`, "
            "а состояние проверяй отдельной короткой командой. Установку программ и конвертацию в фон не уводи: "
            "install_program и convert_file сами ждут сколько нужно, а зависшую программу повтор не оживит. Если "
            "команда просто долгая, повтори её с timeout_seconds (до 1800).");

  auto hinted = run_command(json{{"command", "echo partial; echo oops >&2; sleep 30 # choice"}, {"timeout_seconds", 0}});
  ASSERT_FALSE(hinted);
  EXPECT_TRUE(hinted.error().starts_with("Похоже, команда ждала ввода с клавиатуры (choice): у run_command нет"))
      << hinted.error();
  EXPECT_NE(hinted.error().find("а длинный вывод не листай через more: он и так приходит целиком. Команда не "
                                "завершилась за 1 с"),
            std::string::npos);
  EXPECT_TRUE(hinted.error().ends_with("(до 1800). stdout: partial\n stderr: oops\n")) << hinted.error();
}

TEST_F(RunCommand, BackgroundGrandchildHoldingThePipe) {
  auto pidfile = home.path() / "bg.pid";
  auto start = Clock::now();
  auto r = run_ok(json{{"command", "sleep 30 & echo $! > '" + pidfile.string() + "'; echo started"}});
  auto took = Clock::now() - start;
  EXPECT_EQ(r["stdout"], "started\n");
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 10s);  // long before the grandchild's 30 s
  if (pid_t bg = read_pid(pidfile)) ::kill(bg, SIGKILL);
}

TEST_F(RunCommand, CancelKillsTheWholeGroupAtOnce) {
  CancelState state;
  auto guard = state.register_call("c1");
  auto pidfile = home.path() / "shell.pid";
  std::atomic<Clock::rep> cancelled_at{0};
  std::thread canceller([&] {
    ASSERT_GT(read_pid(pidfile), 0);
    std::this_thread::sleep_for(100ms);
    cancelled_at = Clock::now().time_since_epoch().count();
    state.cancel("c1");
  });
  auto r = run_command(json{{"command", "echo $$ > '" + pidfile.string() + "'; sleep 60 & sleep 61"}}, guard);
  auto answered_at = Clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Выполнение остановлено пользователем");
  // Noticed within a poll period or so (generous for loaded machines and sanitizer builds).
  EXPECT_LT(answered_at - Clock::time_point(Clock::duration(cancelled_at.load())), 1s);
  pid_t pgid = read_pid(pidfile);
  ASSERT_GT(pgid, 0);
  bool alive = true;
  for (int i = 0; i < 100 && (alive = group_alive(pgid)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive);
}

TEST_F(RunCommand, CancelledBeforeTheChildExisted) {
  CancelState state;
  state.cancel("early");
  auto guard = state.register_call("early");
  auto marker = home.path() / "ran";
  auto r = run_command(json{{"command", "sleep 0.3; touch '" + marker.string() + "'"}}, guard);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Выполнение остановлено пользователем");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RunCommand, ChecksAndCleanUp) {
  auto missing = run_command(json{{"cwd", "/"}});
  EXPECT_EQ(missing.error(), "Нужен строковый аргумент command, пришло: ничего");
  EXPECT_EQ(run_command(json{{"command", "sudo rm -fr $HOME/"}}).error(), std::string(kWipeRefusal));
  EXPECT_EQ(run_command(json{{"command", "bash -c 'rm -rf ~'"}}).error(), std::string(kWipeRefusal));

  // The backup store and any folder holding it are protected too.
  fs::create_directories(home.data_root() / "backups");
  auto store = run_command(json{{"command", "rm -rf ~/.velora"}});
  ASSERT_FALSE(store);
  EXPECT_TRUE(fs::exists(home.data_root() / "backups"));

  auto paged = run_ok(json{{"command", "printf 'a\\nb\\n' | more"}});
  EXPECT_EQ(paged["stdout"], "a\nb\n");
  EXPECT_EQ(paged["note"],
            "Перед запуском из команды убрано: «| more». У run_command нет клавиатуры — пейджер или пауза ждали бы "
            "нажатия до таймаута. Вывод и так приходит целиком (до 50 000 символов), не добавляй их в команды.");
  EXPECT_EQ(paged.begin().key(), "exit_code");
}

TEST_F(RunCommand, ChildSeesACleanedPath) {
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", "/usr/bin:/usr/bin/::/bin:/usr/bin", 1);
  auto r = run_ok(json{{"command", "echo $PATH"}});
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(r["stdout"], "/usr/bin:/bin\n");
}

TEST(PipeReader, StoresOnlyUpToItsLimitButDrainsEverything) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto reader = PipeReader::spawn(fds[0], 1000);
  std::thread writer([fd = fds[1]] {
    std::string chunk(64 * 1024, 'z');
    for (int i = 0; i < 64; ++i) (void)!::write(fd, chunk.data(), chunk.size());  // 4 MiB through a 64 KiB pipe
    ::close(fd);
  });
  writer.join();  // would hang if the reader stopped draining
  auto text = reader.take(2000ms);
  EXPECT_TRUE(reader.done());
  EXPECT_EQ(text, std::string(1000, 'z'));
  EXPECT_EQ(PipeReader::spawn(-1).take(0ms), "");
}

}  // namespace
