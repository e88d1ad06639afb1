// What large command answers leave behind in the real program under Xvfb (driven through
// WebKitWebDriver): after a warm-up, 1,000 answers of about 100 KB each, made as the main page makes
// them (one call after another, each answered before the next), and the growth of the program's
// resident memory over them (goal: at most 20 MB), for
//   - session_load of a 100 KB session log,
//   - execute_tool of read_file on a 100 KB text file (the tool's thread of its own per call),
//   - chat_store_load of a store holding one 100 KB chat;
// beside each, the median time from the page's post to its answer there, so a mend that gives the
// memory back is seen not to cost the answers their speed (the in-app page read has its own
// measure: browser_bench's MainPageBesideBareView).
//
// VELORA_BENCH_ANSWERS sets the number of measured answers (1,000 by default); the warm-up is a
// fifth of it.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "velora_testing/app_session.hpp"

using nlohmann::json;

namespace {

velora_testing::AppSession* g_app = nullptr;
std::string g_error = "the program was not started";

int answers() {
  const char* env = std::getenv("VELORA_BENCH_ANSWERS");
  const int n = env ? std::atoi(env) : 1000;
  return n > 0 ? n : 1000;
}

// The program's resident memory in MiB (its main process; the web processes are apart), or -1.
double rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// About `bytes` of text as a chat's log holds it: JSON lines of Russian prose with Latin names,
// numbers and paths.
std::string log_text(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += json{{"role", i % 2 ? "assistant" : "user"},
                {"content", "Строка " + std::to_string(i) +
                                ": сверила счёт-фактуру № " + std::to_string(1000 + i) +
                                " с актом в /home/user/Документы/report-" + std::to_string(i) +
                                ".xlsx, НДС 20 % — 1 234,56 ₽, всё сходится."}}
               .dump() +
           "\n";
  }
  return out;
}

// `count` calls of `cmd` made one after another from the main page, each answered before the next:
// {p50, failures, bytes (the last answer's JSON length), least (the shortest one's)}. A "%i" in a
// text of `args` becomes the call's number (execute_tool's call ids must differ).
const char* kCalls = R"JS(
  const done = arguments[arguments.length - 1];
  const cmd = arguments[0], template = arguments[1], count = arguments[2];
  const ipc = window.__VELORA_IPC__;
  const previous = ipc.resolve;
  let waiting = null;
  ipc.resolve = function (id, ok, value) {
    if (waiting && waiting.id === id) { const w = waiting; waiting = null; w.fn(ok, value); return; }
    return previous.apply(this, arguments);
  };
  const fill = (v, i) => typeof v === "string" ? v.split("%i").join(String(i))
    : Array.isArray(v) ? v.map((x) => fill(x, i))
    : v && typeof v === "object" ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fill(x, i)])) : v;
  (async () => {
    const times = [];
    let failures = 0, bytes = 0, least = Infinity, error = null;
    try {
      for (let i = 0; i < count; i++) {
        const id = (window.__memorySeq = (window.__memorySeq || 7e12) + 1);
        const t0 = performance.now();
        const r = await new Promise((res) => {
          waiting = {id: id, fn: (ok, value) => res({ok: ok, value: value})};
          window.webkit.messageHandlers.velora.postMessage({id: id, cmd: cmd, args: fill(template, i)});
        });
        times.push(performance.now() - t0);
        const failed = !r.ok || (cmd === "execute_tool" && !(r.value && r.value.ok));
        if (failed) { failures++; if (!error) error = JSON.stringify(r.value).slice(0, 300); }
        const length = JSON.stringify(r.value).length;
        least = Math.min(least, length);
        if (i === count - 1) bytes = length;
      }
    } finally {
      ipc.resolve = previous;
    }
    times.sort((a, b) => a - b);
    done({p50: times[Math.floor(times.length / 2)], failures: failures, bytes: bytes, least: least, error: error});
  })();
)JS";

json calls(const std::string& cmd, const json& args, int count) {
  return g_app->driver().webdriver("POST", "/execute/async", {{"script", kCalls}, {"args", {cmd, args, count}}}, 900);
}

// The three 100 KB sources, written again before each measure.
std::string write_fixtures() {
  const std::string log = log_text(100 * 1024);
  std::ofstream(g_app->home() / "memory-bench.txt", std::ios::binary) << log;
  auto written = g_app->ipc("session_write", {{"chatId", "memory-bench"}, {"content", log}});
  // A chat as the main window writes it: its record with the messages in it.
  json chat = {{"id", "memory-bench"}, {"title", "Сверка счетов"}, {"createdAt", 1767225600000LL},
               {"updatedAt", 1767225600000LL}, {"messages", json::array()}};
  for (int i = 0; chat.dump().size() < 100 * 1024; ++i) {
    chat["messages"].push_back({{"id", "m" + std::to_string(i)}, {"role", i % 2 ? "assistant" : "user"},
                                {"content", "Сверила счёт-фактуру № " + std::to_string(1000 + i) +
                                                " с актом: НДС 20 % — 1 234,56 ₽, всё сходится."},
                                {"createdAt", 1767225600000LL + i}});
  }
  auto stored = g_app->ipc("chat_store_write", {{"chatId", "memory-bench"}, {"content", chat.dump()}});
  if (written.value("ok", false) != true || stored.value("ok", false) != true)
    return "the fixtures were not written: " + written.dump() + " " + stored.dump();
  return {};
}

// Warm-up, then the measured answers; the growth and the answers' median time as counters.
void measure(benchmark::State& s, const std::string& cmd, const json& args) {
  if (!g_app) return s.SkipWithError(g_error.c_str());
  const pid_t pid = g_app->program_pid();
  if (pid <= 0) return s.SkipWithError("the program's process was not found");
  const int n = answers();
  for (auto _ : s) {
    if (auto why = write_fixtures(); !why.empty()) return s.SkipWithError(why.c_str());
    auto warm = calls(cmd, args, n / 5);
    if (!warm.is_object() || warm.value("failures", 1) != 0) return s.SkipWithError(("warm-up: " + warm.dump()).c_str());
    const double before = rss_mb(pid);
    auto run = calls(cmd, args, n);
    const double after = rss_mb(pid);
    if (!run.is_object() || run.value("failures", 1) != 0) return s.SkipWithError(("answers: " + run.dump()).c_str());
    // Every answer carried its 100 KB (a JSON text of some 76,000 characters, most of them Cyrillic).
    if (run.value("least", 0.0) < 70000) return s.SkipWithError(("a short answer: " + run.dump()).c_str());
    s.SetIterationTime(run["p50"].get<double>() / 1000.0);
    s.counters["growth_mb"] = after - before;
    s.counters["rss_before_mb"] = before;
    s.counters["rss_after_mb"] = after;
    s.counters["answer_kb"] = run["bytes"].get<double>() / 1024.0;
    s.counters["p50_ms"] = run["p50"].get<double>();
    std::fprintf(stderr, "%s: %d answers of %.0f KB: %.1f -> %.1f MB (%+.1f MB, goal <= 20), median %.2f ms\n",
                 cmd == "execute_tool" ? "execute_tool read_file" : cmd.c_str(), n, run["bytes"].get<double>() / 1024.0,
                 before, after, after - before, run["p50"].get<double>());
  }
}

void BM_SessionLoad(benchmark::State& s) { measure(s, "session_load", {{"chatId", "memory-bench"}}); }

void BM_ReadFileTool(benchmark::State& s) {
  const auto file = (g_app ? g_app->home() : std::filesystem::path("/")) / "memory-bench.txt";
  measure(s, "execute_tool",
          {{"request",
            {{"name", "read_file"},
             {"args", {{"path", file.string()}}},
             {"call_id", "memory-bench-%i"},
             {"task_id", "memory-bench"}}}});
}

void BM_ChatStoreLoad(benchmark::State& s) { measure(s, "chat_store_load", json::object()); }

BENCHMARK(BM_SessionLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileTool)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatStoreLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto app = std::make_unique<velora_testing::AppSession>(velora_testing::AppOptions{.suite = "answer-memory-bench"});
  // A returning user's workspace: the main page has read its chats (and forgotten the session logs
  // of chats it does not list) before the fixtures are written.
  app->backend().set_legal({{"accepted", true}, {"previously_accepted", true}});
  g_error = app->start_signed_in();
  if (g_error.empty()) g_app = app.get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_app = nullptr;
  app.reset();
  return 0;
}
