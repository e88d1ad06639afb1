// The agent's two browsers side by side in one run, on the same loopback pages:
//  - reading a page of 5,000 elements: the in-app WebKitGTK view (the page script's pageRead) and
//    Chromium through the Playwright worker (its get_page);
//  - the same read through the in-app view next to a bare WebKitGTK view that runs the same page
//    script and hands the same answer to native code in the plainest quick way (one evaluation
//    whose value is the answer's JSON text, parsed here):
//    each iteration times both, checks that the answers are identical and the ratio is printed
//    (goal <= 1.5x);
//  - the same read as the agent makes it in the real program: from the main page's execute_tool
//    of browser_get_page to its answer there (through the command router, the tool router and back
//    into the page), next to the bare view's read in the same iteration; the answers must be the
//    same JSON and the ratio is printed (goal <= 1.3x);
//  - one page-function round trip (extract of one element) through each;
//  - the worker's cold start (spawn, Chromium launch, first page) next to a bare Playwright script
//    that launches Chromium and opens the same page.
// The GTK loop owns the main thread (as in the program); the benchmarks run on a thread of their own.

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "velora_lib/browser.hpp"
#include "velora_lib/webview_browser.hpp"
#include "velora_platform/shell.hpp"
#include "velora_testing/shell_driver.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_testing/x_session.hpp"
#include "velora_tools/child_process.hpp"

namespace wb = velora_lib::webview_browser;
namespace br = velora_lib::browser;
namespace cp = velora_tools::child_process;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string big_page() {
  std::string html = "<!doctype html><html><head><title>Big</title></head><body><h1>Большая страница</h1>";
  for (int i = 0; i < 5000; ++i) {
    switch (i % 4) {
      case 0: html += "<a href=\"/x" + std::to_string(i) + "\">ссылка " + std::to_string(i) + "</a>"; break;
      case 1: html += "<button id=\"b" + std::to_string(i) + "\">кнопка " + std::to_string(i) + "</button>"; break;
      case 2: html += "<input name=\"f" + std::to_string(i) + "\" placeholder=\"поле " + std::to_string(i) + "\">"; break;
      default: html += "<p>абзац " + std::to_string(i) + "</p>"; break;
    }
  }
  return html + "<p id=\"target\">цель</p></body></html>";
}

class Server {
 public:
  Server() : page_(big_page()) {
    srv_.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(page_, "text/html; charset=utf-8");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~Server() {
    srv_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::string page_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

Server* g_server = nullptr;
std::filesystem::path g_home;

std::filesystem::path worker_script() { return std::filesystem::path(VELORA_SOURCE_DIR) / "scripts" / "browser-worker.mjs"; }

bool chromium_usable() {
  return std::filesystem::exists("/usr/bin/chromium") &&
         std::filesystem::exists(std::filesystem::path(VELORA_SOURCE_DIR) / "scripts" / "node_modules" / "playwright-core");
}

// ---- the in-app view ----

struct WebKitView {
  std::shared_ptr<wb::WebviewBrowserState> state = std::make_shared<wb::WebviewBrowserState>(wb::Timing{});
  std::string key = "bench";
  bool open(benchmark::State& s) {
    auto r = wb::run_action(*state, key, "open", json{{"url", g_server->url("/big")}}, true);
    if (!r) s.SkipWithError(r.error().c_str());
    return static_cast<bool>(r);
  }
  ~WebKitView() { (void)wb::run_action(*state, key, "close", json::object(), true); }
};

void BM_PageRead_WebKit(benchmark::State& s) {
  WebKitView v;
  if (!v.open(s)) return;
  for (auto _ : s) {
    auto r = wb::run_action(*v.state, v.key, "get_page", json{{"max_elements", 5000}}, true);
    if (!r) {
      s.SkipWithError(r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_CallPage_WebKit(benchmark::State& s) {
  WebKitView v;
  if (!v.open(s)) return;
  for (auto _ : s) {
    auto r = wb::run_action(*v.state, v.key, "extract", json{{"selector", "#target"}}, true);
    if (!r) {
      s.SkipWithError(r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

// ---- a bare view beside it ----

// A plain window with a web view, the page script injected as the page's own and nothing else
// between the caller and WebKit: the reference the in-app view's overhead is measured against.
class BareView {
 public:
  bool open(const std::string& url) {
    on_main([this, url] {
      WebKitUserContentManager* ucm = webkit_user_content_manager_new();
      const std::string script = wb::page_script();
      WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, us);
      webkit_user_script_unref(us);
      view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
      g_object_unref(ucm);
      window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(wb::kDefaultWidth),
                                  static_cast<int>(wb::kDefaultHeight));
      gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
      g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                         if (e != WEBKIT_LOAD_FINISHED) return;
                         auto* bare = static_cast<BareView*>(self);
                         std::lock_guard lock(bare->mutex_);
                         bare->loaded_ = true;
                         bare->changed_.notify_all();
                       }),
                       this);
      gtk_widget_show_all(window_);
      webkit_web_view_load_uri(view_, url.c_str());
    });
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return loaded_; });
  }

  // The value of `expression`, written out as JSON text in the page and parsed here, or why not.
  std::expected<json, std::string> eval(const std::string& expression) {
    auto answer = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto future = answer->get_future();
    on_main([this, expression, answer] {
      webkit_web_view_evaluate_javascript(
          view_, ("JSON.stringify(" + expression + ")").c_str(), -1, nullptr, nullptr, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::promise<std::expected<std::string, std::string>>>> p(
                static_cast<std::shared_ptr<std::promise<std::expected<std::string, std::string>>>*>(data));
            GError* err = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
            if (!value) {
              (*p)->set_value(std::unexpected(std::string(err ? err->message : "no value")));
              if (err) g_error_free(err);
              return;
            }
            char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
            (*p)->set_value(std::string(text ? text : "null"));
            g_free(text);
            g_object_unref(value);
          },
          new std::shared_ptr<std::promise<std::expected<std::string, std::string>>>(answer));
    });
    if (future.wait_for(30s) != std::future_status::ready) return std::unexpected(std::string("no answer"));
    auto text = future.get();
    if (!text) return std::unexpected(text.error());
    return json::parse(*text);
  }

  ~BareView() {
    on_main([this] {
      if (window_) gtk_widget_destroy(window_);
    });
  }

 private:
  static void on_main(std::function<void()> fn) {
    std::promise<void> done;
    velora_platform::Shell::post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool loaded_ = false;
};

// Both views read the same page in each iteration; the counters are the mean times and their ratio.
void BM_PageRead_WebKitBesideBareView(benchmark::State& s) {
  WebKitView v;
  if (!v.open(s)) return;
  BareView bare;
  if (!bare.open(g_server->url("/big"))) return s.SkipWithError("the bare view did not load the page");
  using ms = std::chrono::duration<double, std::milli>;
  double ours_total = 0, bare_total = 0;
  for (auto _ : s) {
    auto t0 = std::chrono::steady_clock::now();
    auto ours = wb::run_action(*v.state, v.key, "get_page", json{{"max_elements", 5000}}, true);
    auto t1 = std::chrono::steady_clock::now();
    auto plain = bare.eval("window.__ra.pageRead({\"max_elements\":5000})");
    auto t2 = std::chrono::steady_clock::now();
    if (!ours || !plain) return s.SkipWithError(!ours ? ours.error().c_str() : plain.error().c_str());
    if (*ours != *plain) return s.SkipWithError("the two views answered differently");
    ours_total += ms(t1 - t0).count();
    bare_total += ms(t2 - t1).count();
  }
  const double n = static_cast<double>(s.iterations());
  s.counters["ours_ms"] = ours_total / n;
  s.counters["bare_ms"] = bare_total / n;
  s.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  std::fprintf(stderr, "page read, 5000 elements: in-app %.1f ms, bare view %.1f ms, ratio %.2f\n", ours_total / n,
               bare_total / n, bare_total > 0 ? ours_total / bare_total : 0);
}

// ---- the agent's read in the real program, as its main page sees it ----

velora_testing::shell_driver::Driver* g_program = nullptr;
std::string g_program_error = "the program was not started";

// One read as the agent's loop makes it: execute_tool from the main page, timed there from the
// post to the answer. The first call opens the page in the chat's in-app view.
const char* kMainPageRead = R"JS(
  const done = arguments[arguments.length - 1];
  const url = arguments[0], open = arguments[1];
  const ipc = window.__VELORA_IPC__;
  const waiters = new Map();
  const previous = ipc.resolve;
  ipc.resolve = function (id, ok, value) {
    const w = waiters.get(id);
    if (w) { waiters.delete(id); w(ok, value); return; }
    return previous.apply(this, arguments);
  };
  window.__benchSeq = (window.__benchSeq || 6e12) + 1;
  const tool = (name, args) => new Promise((res) => {
    const id = window.__benchSeq++;
    const t0 = performance.now();
    waiters.set(id, (ok, value) => res({ok: ok, value: value, ms: performance.now() - t0}));
    window.webkit.messageHandlers.velora.postMessage(
        {id: id, cmd: "execute_tool", args: {request: {name: name, args: args, call_id: "bench-" + id, task_id: "bench"}}});
  });
  (async () => {
    try {
      if (open) {
        const opened = await tool("browser_open", {url: url});
        if (!opened.ok || !opened.value.ok) return done({error: JSON.stringify(opened.value)});
      }
      const r = await tool("browser_get_page", {max_elements: 5000});
      if (!r.ok || !r.value.ok) return done({error: JSON.stringify(r.value)});
      // The answer's text goes back once: carrying it through WebDriver loads the program too.
      done({ms: r.ms, text: open ? JSON.stringify(r.value.data) : null});
    } finally {
      ipc.resolve = previous;
    }
  })();
)JS";

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_PageRead_MainPageBesideBareView(benchmark::State& s) {
  if (!g_program) return s.SkipWithError(g_program_error.c_str());
  BareView bare;
  if (!bare.open(g_server->url("/big"))) return s.SkipWithError("the bare view did not load the page");
  using ms = std::chrono::duration<double, std::milli>;
  std::vector<double> ours, plain_times;
  bool first = true;
  for (auto _ : s) {
    auto page = g_program->webdriver("POST", "/execute/async",
                                     {{"script", kMainPageRead}, {"args", {g_server->url("/big"), first}}});
    if (first && !page["text"].is_string()) return s.SkipWithError(("no answer text: " + page.dump().substr(0, 400)).c_str());
    first = false;
    if (!page.is_object() || !page.contains("ms")) return s.SkipWithError(("no answer: " + page.dump().substr(0, 400)).c_str());
    auto t0 = std::chrono::steady_clock::now();
    auto plain = bare.eval("window.__ra.pageRead({\"max_elements\":5000})");
    auto t1 = std::chrono::steady_clock::now();
    if (!plain) return s.SkipWithError(plain.error().c_str());
    // What the page received, written out there, key order included: the answer as it has always
    // been (the bare view's read with its keys in order).
    if (page["text"].is_string() && page["text"].get<std::string>() != plain->dump())
      return s.SkipWithError("the main page and the bare view read different answers");
    ours.push_back(page["ms"].get<double>());
    plain_times.push_back(ms(t1 - t0).count());
    s.SetIterationTime(page["ms"].get<double>() / 1000.0);
  }
  const double o = median(ours), b = median(plain_times);
  s.counters["main_page_ms"] = o;
  s.counters["bare_ms"] = b;
  s.counters["ratio"] = b > 0 ? o / b : 0;
  std::fprintf(stderr,
               "page read, 5000 elements, medians of %zu: main page post to answer %.1f ms (%.1f..%.1f), bare view %.1f ms "
               "(%.1f..%.1f), ratio %.2f (goal <= 1.3)\n",
               ours.size(), o, *std::min_element(ours.begin(), ours.end()), *std::max_element(ours.begin(), ours.end()), b,
               *std::min_element(plain_times.begin(), plain_times.end()),
               *std::max_element(plain_times.begin(), plain_times.end()), b > 0 ? o / b : 0);
}

// ---- Chromium through the worker ----

struct Worker {
  std::shared_ptr<br::BrowserState> state = std::make_shared<br::BrowserState>();
  Worker() {
    state->script_override = worker_script();
    br::browser_set_settings(*state, {br::BrowserMode::isolated, std::nullopt});
  }
  std::expected<json, std::string> call(const std::string& tool, const json& args = json::object()) {
    return br::execute(*state, tool, args);
  }
  ~Worker() { br::browser_set_settings(*state, {br::BrowserMode::builtin, std::nullopt}); }
};

void BM_PageRead_Chromium(benchmark::State& s) {
  if (!chromium_usable()) return s.SkipWithError("chromium or playwright-core not installed");
  Worker w;
  if (auto r = w.call("browser_open", json{{"url", g_server->url("/big")}}); !r) return s.SkipWithError(r.error().c_str());
  for (auto _ : s) {
    auto r = w.call("browser_get_page", json{{"max_elements", 5000}});
    if (!r) return s.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_CallPage_Chromium(benchmark::State& s) {
  if (!chromium_usable()) return s.SkipWithError("chromium or playwright-core not installed");
  Worker w;
  if (auto r = w.call("browser_open", json{{"url", g_server->url("/big")}}); !r) return s.SkipWithError(r.error().c_str());
  for (auto _ : s) {
    auto r = w.call("browser_extract", json{{"selector", "#target"}});
    if (!r) return s.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// ---- cold start ----

void BM_ColdStart_Worker(benchmark::State& s) {
  if (!chromium_usable()) return s.SkipWithError("chromium or playwright-core not installed");
  for (auto _ : s) {
    Worker w;
    auto r = w.call("browser_open", json{{"url", g_server->url("/big")}});
    if (!r) return s.SkipWithError(r.error().c_str());
    s.PauseTiming();
    (void)w.call("browser_close");
    s.ResumeTiming();
  }
}

void BM_ColdStart_BarePlaywright(benchmark::State& s) {
  if (!chromium_usable()) return s.SkipWithError("chromium or playwright-core not installed");
  const auto script = g_home / "bare.mjs";
  std::FILE* f = std::fopen(script.c_str(), "w");
  std::fprintf(f,
               "import { chromium } from %s;\n"
               "const b = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });\n"
               "const p = await (await b.newContext()).newPage();\n"
               "await p.goto(process.argv[2], { waitUntil: 'load' });\n"
               "await b.close();\n",
               json((std::filesystem::path(VELORA_SOURCE_DIR) / "scripts" / "node_modules" / "playwright-core" / "index.mjs").string())
                   .dump()
                   .c_str());
  std::fclose(f);
  for (auto _ : s) {
    auto r = cp::run(cp::Command{.program = "node", .args = {script.string(), g_server->url("/big")}},
                     cp::Watch{.limit = 120s});
    if (!r || r->code() != 0) return s.SkipWithError(r ? r->err.c_str() : r.error().c_str());
  }
}

BENCHMARK(BM_PageRead_WebKit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageRead_WebKitBesideBareView)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_PageRead_MainPageBesideBareView)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);
BENCHMARK(BM_PageRead_Chromium)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CallPage_WebKit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CallPage_Chromium)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColdStart_Worker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ColdStart_BarePlaywright)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  velora_testing::XSession x({.screen = "1280x900x24", .window_manager = false});
  if (!x.ok()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  velora_testing::TempHome home;
  g_home = home.path();
  Server server;
  g_server = &server;
  // The real program on an X server of its own, started before this process's GTK reads its
  // environment (the driver points DISPLAY at its server).
  const std::string own_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  auto program = std::make_unique<velora_testing::shell_driver::Driver>();
  g_program_error = program->start(VELORA_EXECUTABLE);
  if (g_program_error.empty() && !program->wait_page(60s)) g_program_error = "the main page did not load";
  if (g_program_error.empty()) g_program = program.get();
  setenv("DISPLAY", own_display.c_str(), 1);
  velora_platform::ShellOptions opt;
  opt.application_id = "org.velora.browserbench" + std::to_string(getpid());
  opt.single_instance = false;
  opt.data_directory = (home.path() / "webview").string();
  opt.cache_directory = (home.path() / "cache").string();
  velora_platform::WindowOptions main_window;
  main_window.label = "main";
  main_window.url = "about:blank";
  main_window.width = 1000;
  main_window.height = 800;
  opt.windows = {main_window};
  std::thread runner;
  opt.on_setup = [&] {
    runner = std::thread([&] {
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      velora_platform::Shell::post([] { velora_platform::Shell::current()->exit(0); });
    });
  };
  velora_platform::Shell shell(std::move(opt));
  char* args[] = {argv[0], nullptr};
  shell.run(1, args);
  if (runner.joinable()) runner.join();
  return 0;
}
