// The chats over long use, on the real program under Xvfb against the fake backend (a returning
// guest's workspace), each case beside a short one in the same run:
// - a start with 2,000 stored chats beside one with 100: from the page's navigation start to the
//   chat list's first rows (list_ms, goal under 3 s) and the longest a command waited for its
//   answer meanwhile (worst_command_ms, goal under 1 s); list_ratio compares the two starts;
// - the same task (two file reads and the answer) sent through the page's own submission in a
//   chat of 200 messages and in one of 5, from the submission to the frame that shows it ended
//   (medians of seven; task_ratio, goal at most 1.3x; task_cpu_ratio compares the CPU time the
//   program and its web processes spent on it; task_ratio_to_20 compares the long chat with one of
//   20 messages, which fills the screen as it does);
// - opening a chat of 5,000 messages from the chat list, from the click to the frame that shows
//   its newest message (click_ms, goal under 300 ms), beside opening a chat of 5 messages
//   (click_ratio), and the web process's growth over the opening (web_growth_mb, goal at most 60 MB).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "velora_testing/files.hpp"
#include "velora_testing/app_session.hpp"
#include "velora_testing/chat_fixtures.hpp"

using velora_testing::AppOptions;
using velora_testing::AppSession;
using velora_testing::shell_driver::Driver;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fixtures = velora_testing::chat_fixtures;

namespace {

// The guest a fresh fake backend makes first: the stored chats are this account's.
constexpr const char* kOwner = "u-1";

double now_ms() { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::unique_ptr<AppSession> session() {
  auto app = std::make_unique<AppSession>(AppOptions{.suite = "chat-history-bench", .window_manager = true, .language = "ru"});
  app->backend().set_legal({{"accepted", true}, {"previously_accepted", true}});
  return app;
}

std::string row_xpath(const std::string& title) {
  return "//button[contains(@class,'task-select')][.//span[normalize-space(.)='" + title + "']]";
}

long parent_of(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("PPid:", 0) == 0) return std::stol(line.substr(5));
  }
  return -1;
}

// The web processes of this session's program.
std::vector<pid_t> web_processes(pid_t program) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (auto* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.find("WebKitWebProces") == std::string::npos || parent_of(e->d_name) != program) continue;
    found.push_back(std::stoi(e->d_name));
  }
  ::closedir(proc);
  return found;
}

// Resident memory (kB) of the web processes of this session's program.
long web_rss_kb(pid_t program) {
  long total = 0;
  for (pid_t pid : web_processes(program)) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) total += std::stol(line.substr(6));
    }
  }
  return total;
}

// CPU time (ms) of a process, and of the web processes of a program.
double cpu_ms(pid_t pid) {
  // A process that ended meanwhile reads as empty (a stream iterator would throw the read's ESRCH).
  const std::string text = velora_testing::slurp(fmt::format("/proc/{}/stat", pid));
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
double web_cpu_ms(pid_t program) {
  double total = 0;
  for (pid_t pid : web_processes(program)) total += cpu_ms(pid);
  return total;
}

struct Start {
  double list_ms = -1;
  double worst_command_ms = -1;
  std::size_t files = 0;
};

// One start on a store of `count` chats: the list's first rows since navigation start, and the
// longest wait of a command sent again and again from the page's load until the list is there.
Start start_with(int count) {
  auto app = session();
  std::vector<json> chats;
  for (int i = 0; i < count; ++i) chats.push_back(fixtures::chat(fmt::format("chat-{:04}", i), fmt::format("Задача {}", i), 2, 10000000 - 100LL * i, kOwner));
  fixtures::write_store(app->data_root(), chats);
  Start out;
  if (!app->start().empty()) return out;
  double worst = 0;
  for (int i = 0; i < 600 && out.list_ms < 0; ++i) {
    const double asked = now_ms();
    app->ipc("system_locale");
    worst = std::max(worst, now_ms() - asked);
    auto at = app->js("return document.querySelector('.task-item') ? performance.now() : null");
    if (at.is_number()) out.list_ms = at.get<double>();
  }
  out.worst_command_ms = worst;
  // Whatever the start saves has landed by the time the list is there and a save has had its turn.
  app->js_async("const done = arguments[arguments.length - 1]; window.__VELORA_E2E__.saveChats().then(() => done(1), () => done(0));");
  for (const auto& e : std::filesystem::directory_iterator(app->data_root() / "chats")) out.files += e.is_regular_file() && e.path().extension() == ".json";
  return out;
}

void BM_StartWithLongHistory(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> long_list, short_list, long_wait, short_wait;
    std::size_t files = 0;
    for (int round = 0; round < 3; ++round) {
      const Start many = start_with(2000), few = start_with(100);
      if (many.list_ms < 0 || few.list_ms < 0) {
        state.SkipWithError("the chat list did not come up");
        return;
      }
      std::cerr << fmt::format("start: 2000 chats list {:.0f} ms, worst command {:.0f} ms; 100 chats list {:.0f} ms, worst command {:.0f} ms\n",
                               many.list_ms, many.worst_command_ms, few.list_ms, few.worst_command_ms);
      long_list.push_back(many.list_ms);
      long_wait.push_back(many.worst_command_ms);
      short_list.push_back(few.list_ms);
      short_wait.push_back(few.worst_command_ms);
      files = many.files;
    }
    state.SetIterationTime(median(long_list) / 1000);
    state.counters["list_ms"] = median(long_list);
    state.counters["worst_command_ms"] = median(long_wait);
    state.counters["short_list_ms"] = median(short_list);
    state.counters["short_worst_command_ms"] = median(short_wait);
    state.counters["list_ratio"] = median(long_list) / median(short_list);
    state.counters["chats_kept"] = static_cast<double>(files);
  }
}
BENCHMARK(BM_StartWithLongHistory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The task: two file reads and the answer, through the page's own submission into `chat` (on
// screen), from the submission to the frame that shows the task ended, as the user sees it; -1
// when it did not end.
double run_task(AppSession& app, const std::string& chat) {
  auto& b = app.backend();
  b.push_chat_tool_call("enable_tools", {{"categories", json::array({"files"})}}, "call_groups", "-1");
  b.push_chat_tool_call("read_file", {{"path", (app.home() / "a.txt").string()}}, "call_a", "-2");
  b.push_chat_tool_call("read_file", {{"path", (app.home() / "b.txt").string()}}, "call_b", "-3");
  b.push_chat_text("Прочитала оба файла: в первом одна строка, во втором тоже.", "-4");
  auto r = app.js_async(R"JS(
    const done = arguments[arguments.length - 1];
    const E = window.__VELORA_E2E__;
    const t0 = performance.now();
    E.submit({text: 'Прочитай a.txt и b.txt', chatId: )JS" + json(chat).dump() + R"JS(, signedIn: true}).then((r) => {
      if (r.status !== 'accepted') return done({error: JSON.stringify(r)});
      // The task's row drawn in a final state: noticed as the page draws it, before anything the
      // page does after.
      const shown = () => { const c = E.chats().chats.find((c) => c.id === r.chatId); const t = c && c.messages.at(-1).task; return t && ['completed','failed','stopped'].includes(t.status); };
      const finish = () => { observer.disconnect(); requestAnimationFrame(() => done({ms: performance.now() - t0})); };
      const observer = new MutationObserver(() => { if (shown()) finish(); });
      observer.observe(document.body, {subtree: true, childList: true, attributes: true, attributeFilter: ['class']});
      if (shown()) finish();
    }, (e) => done({error: String(e)}));
  )JS");
  if (!r.contains("ms")) std::cerr << "task in " << chat << " did not end: " << r.dump() << "\n";
  return r.contains("ms") ? r["ms"].get<double>() : -1;
}

bool open_chat(AppSession& app, const std::string& title) {
  return app.click(row_xpath(title)) && app.wait_js("document.querySelector('.task-item.active .task-title') && "
                                                    "document.querySelector('.task-item.active .task-title').textContent === " + json(title).dump());
}

void BM_TaskInLongChat(benchmark::State& state) {
  constexpr int kRounds = 7;
  for (auto _ : state) {
    auto app = session();
    std::vector<json> chats;
    // A fresh short chat for every round (4 messages, 5 with the request), one long one for all.
    // A fresh chat of 20 messages, which fills the screen as the long one does, beside them.
    for (int i = 0; i < kRounds; ++i) {
      chats.push_back(fixtures::chat(fmt::format("short-{}", i), fmt::format("Короткая {}", i), 2, 10000000 - i, kOwner));
      chats.push_back(fixtures::chat(fmt::format("mid-{}", i), fmt::format("Средняя {}", i), 10, 9995000 - i, kOwner));
    }
    chats.push_back(fixtures::chat("long", "Длинная", 100, 9990000, kOwner));
    chats.push_back(fixtures::chat("warm", "Начальная", 1, 9980000, kOwner));
    fixtures::write_store(app->data_root(), chats);
    std::ofstream(app->home() / "a.txt") << "первый файл\n";
    std::ofstream(app->home() / "b.txt") << "второй файл\n";
    if (auto why = app->start_signed_in(); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    // A first task warms the task code up.
    open_chat(*app, "Начальная");
    run_task(*app, "warm");
    std::vector<double> short_ms, long_ms, mid_ms, short_cpu, long_cpu;
    for (int round = 0; round < kRounds; ++round) {
      const std::string short_chat = fmt::format("short-{}", round);
      if (!open_chat(*app, fmt::format("Короткая {}", round))) break;
      const pid_t prog = app->program_pid();
      double c0 = cpu_ms(prog), w0 = web_cpu_ms(prog);
      short_ms.push_back(run_task(*app, short_chat));
      double c1 = cpu_ms(prog), w1 = web_cpu_ms(prog);
      if (!open_chat(*app, "Длинная")) break;
      double c2 = cpu_ms(prog), w2 = web_cpu_ms(prog);
      long_ms.push_back(run_task(*app, "long"));
      double c3 = cpu_ms(prog), w3 = web_cpu_ms(prog);
      short_cpu.push_back(c1 - c0 + w1 - w0);
      long_cpu.push_back(c3 - c2 + w3 - w2);
      if (!open_chat(*app, fmt::format("Средняя {}", round))) break;
      mid_ms.push_back(run_task(*app, fmt::format("mid-{}", round)));
      std::cerr << fmt::format("task: chat of 5 {:.0f} ms ({:.0f} ms of CPU), chat of 200 {:.0f} ms ({:.0f} ms of CPU), chat of 20 {:.0f} ms\n",
                               short_ms.back(), short_cpu.back(), long_ms.back(), long_cpu.back(), mid_ms.back());
    }
    if (mid_ms.size() < kRounds || std::count(long_ms.begin(), long_ms.end(), -1.0) || std::count(short_ms.begin(), short_ms.end(), -1.0) ||
        std::count(mid_ms.begin(), mid_ms.end(), -1.0)) {
      state.SkipWithError("a task did not end");
      return;
    }
    state.SetIterationTime(median(long_ms) / 1000);
    state.counters["task_ms_5"] = median(short_ms);
    state.counters["task_ms_200"] = median(long_ms);
    state.counters["task_ratio"] = median(long_ms) / median(short_ms);
    // Beside a chat that fills the screen too: what the long chat's length itself costs.
    state.counters["task_ratio_to_20"] = median(long_ms) / median(mid_ms);
    // The program's and its web processes' CPU time over the task: less swayed by a loaded machine.
    state.counters["task_cpu_ratio"] = median(long_cpu) / median(short_cpu);
  }
}
BENCHMARK(BM_TaskInLongChat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Clicks the chat's row and waits for the frame that shows `last` (a message id): ms from the click.
double click_to_answer(AppSession& app, const std::string& title, const std::string& last) {
  app.js(R"JS(
    const last = )JS" + json(last).dump() + R"JS(;
    window.__opened = null;
    document.addEventListener('click', () => {
      const t0 = performance.now();
      const tick = () => {
        if (document.querySelector('[data-message-id="' + last + '"]')) requestAnimationFrame(() => { window.__opened = performance.now() - t0; });
        else requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    }, {capture: true, once: true});
    return 1;
  )JS");
  if (!app.click(row_xpath(title))) return -1;
  double ms = -1;
  Driver::wait_for([&] {
    auto v = app.js("return window.__opened");
    if (v.is_number()) ms = v.get<double>();
    return ms >= 0;
  }, 30s);
  return ms;
}

void BM_OpenLongChat(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> long_ms, short_ms, growth;
    for (int round = 0; round < 3; ++round) {
      auto app = session();
      fixtures::write_store(app->data_root(), {fixtures::chat("home", "Начальная", 1, 10000000, kOwner),
                                               fixtures::chat("short", "Короткая", 2, 9999000, kOwner),
                                               fixtures::chat("long", "Длинная", 2500, 9998000, kOwner)});
      if (auto why = app->start_signed_in(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
      }
      open_chat(*app, "Начальная");
      app->settle();
      std::this_thread::sleep_for(2s);
      const pid_t program = app->program_pid();
      const long before = web_rss_kb(program);
      long_ms.push_back(click_to_answer(*app, "Длинная", "long-2499-a"));
      app->settle();
      std::this_thread::sleep_for(2s);
      growth.push_back((web_rss_kb(program) - before) / 1024.0);
      open_chat(*app, "Начальная");
      app->settle();
      short_ms.push_back(click_to_answer(*app, "Короткая", "short-1-a"));
      std::cerr << fmt::format("open: chat of 5000 {:.0f} ms (web process +{:.1f} MB), chat of 5 {:.0f} ms\n", long_ms.back(), growth.back(), short_ms.back());
      if (long_ms.back() < 0 || short_ms.back() < 0) {
        state.SkipWithError("a chat did not open");
        return;
      }
    }
    state.SetIterationTime(median(long_ms) / 1000);
    state.counters["click_ms"] = median(long_ms);
    state.counters["short_click_ms"] = median(short_ms);
    state.counters["click_ratio"] = median(long_ms) / median(short_ms);
    state.counters["web_growth_mb"] = median(growth);
  }
}
BENCHMARK(BM_OpenLongChat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
