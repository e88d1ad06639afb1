// The window shell in real WebKitGTK windows under Xvfb: what the answers to a page's calls leave
// behind, and child views when the process is short of file descriptors. The GTK loop owns the main
// thread; the tests run on a thread of their own and reach the shell through its main-loop tasks.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <future>
#include <thread>

#include "velora_base/descriptors.hpp"
#include "velora_platform/assets.hpp"
#include "velora_platform/shell.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_testing/x_session.hpp"

using nlohmann::json;
using velora_platform::Shell;
using namespace std::chrono_literals;
namespace descriptors = velora_base::descriptors;

namespace {

// The main window's page: it counts the answers it is given and the characters they carry.
constexpr const char* kPage =
    "<!doctype html><html><body><script>window.__VELORA_IPC__ = {answers: 0, characters: 0,"
    " resolve(id, ok, value) { this.answers++; this.characters += value.length; }};</script></body></html>";

template <typename F>
auto on_main(F f) -> decltype(f()) {
  std::promise<decltype(f())> done;
  auto answer = done.get_future();
  Shell::post([&] { done.set_value(f()); });
  return answer.get();
}

// The JSON of `expression`'s value in the main window's page, or "" when it gave none.
std::string page_value(const std::string& expression) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  Shell::post([expression, answer] {
    auto* view = static_cast<WebKitWebView*>(Shell::current()->native_view("main"));
    webkit_web_view_evaluate_javascript(
        view, expression.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<std::string>>> p(
              static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          char* text = value ? jsc_value_to_json(value, 0) : nullptr;
          (*p)->set_value(text ? text : "");
          g_free(text);
          if (value) g_object_unref(value);
        },
        new std::shared_ptr<std::promise<std::string>>(answer));
  });
  return future.wait_for(20s) == std::future_status::ready ? future.get() : "";
}

bool wait_page(const std::string& condition, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (page_value("!!(" + condition + ")") == "true") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Bytes the allocator has handed out and not had back, heap and mapped blocks together.
std::size_t allocated() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// ---- answers ----

TEST(Answers, LeaveNoCopyOfTheirTextBehind) {
  ASSERT_TRUE(wait_page("window.__VELORA_IPC__"));
  // Two megabytes of a chat's log, Cyrillic as the users' are: the JSON text of one string.
  std::string log;
  while (log.size() < 2u << 20) log += "Сверила счёт-фактуру № 1024 с актом, НДС 20 % — 1 234,56 ₽.\n";
  const std::string text = json(log).dump();
  // Its length in the page: one UTF-16 unit per character, none of them beyond the first plane.
  std::size_t characters = 0;
  for (unsigned char c : log) characters += (c & 0xC0) != 0x80;
  constexpr int kAnswers = 40;
  // One answer first: whatever the first call sets up for good is not counted.
  on_main([&] { return Shell::current()->resolve_text("main", 1, true, text); });
  ASSERT_TRUE(wait_page("window.__VELORA_IPC__.answers === 1"));
  const std::size_t before = allocated();
  for (int i = 0; i < kAnswers; ++i) {
    ASSERT_TRUE(on_main([&] { return Shell::current()->resolve_text("main", 2 + i, true, text); }));
  }
  // Every answer reached the page whole.
  ASSERT_TRUE(wait_page("window.__VELORA_IPC__.answers === " + std::to_string(kAnswers + 1)));
  EXPECT_EQ(page_value("window.__VELORA_IPC__.characters"), std::to_string((kAnswers + 1) * characters));
  const std::size_t after = allocated();
  // Each of the 40 answers carried 2 MB across; a copy of each kept would be 80 MB and more.
  EXPECT_LT(after > before ? after - before : 0, 16u << 20) << before << " -> " << after;
}

// ---- child views and descriptors ----

struct SoftLimit {
  rlimit saved{};
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

long open_descriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;
}

// The descriptors the process holds for good, at most `at_most`. A closed view gives its own back a
// moment after it is gone, and the shell's threads open one now and then for a moment (the web
// process's shared memory), so the count taken is the lowest one once it has held over 20 readings.
long settled_descriptors(long at_most) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (open_descriptors() > at_most && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  long low = open_descriptors();
  for (int held = 0; held < 20; ++held) {
    std::this_thread::sleep_for(2ms);
    if (const long now = open_descriptors(); now < low) {
      low = now;
      held = -1;
    }
  }
  return low;
}

velora_platform::ChildViewOptions view(const std::string& label) {
  velora_platform::ChildViewOptions o;
  o.label = label;
  o.parent = "main";
  o.url = "about:blank";
  o.width = 300;
  o.height = 200;
  return o;
}

TEST(ChildViews, AreRefusedWhenDescriptorsRunShortAndTheProcessGoesOn) {
  const long without_view = settled_descriptors(LONG_MAX);
  ASSERT_TRUE(on_main([] { return Shell::current()->add_child_view(view("roomy")); }));
  ASSERT_TRUE(on_main([] { return Shell::current()->child_close("roomy"); }));
  // Almost none left, and one short of what a view may take.
  for (const long spare : {2L, descriptors::kForChildView - 1}) {
    SCOPED_TRACE(spare);
    std::expected<void, std::string> made;
    std::optional<long> counted;
    {
      // Counted from what the process holds for good: a descriptor open for a moment at the count
      // and closed at the check would leave one more than meant.
      const long held = settled_descriptors(without_view);
      ASSERT_LE(held, without_view) << "the closed view's descriptors were not given back";
      SoftLimit tight(static_cast<rlim_t>(held + spare));
      counted = descriptors::spare();
      made = on_main([] { return Shell::current()->add_child_view(view("tight")); });
    }
    // The count is the room left (a thread of the shell may hold a file open for a moment, never
    // fewer than it holds for good).
    ASSERT_TRUE(counted);
    EXPECT_LE(*counted, spare);
    EXPECT_GE(*counted, spare - 2);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "не хватает файловых дескрипторов для нового окна");
    EXPECT_FALSE(on_main([] { return Shell::current()->has_child_view("tight"); }));
  }
  // With room again a view is made, and its page runs.
  ASSERT_TRUE(on_main([] { return Shell::current()->add_child_view(view("again")); }));
  EXPECT_TRUE(on_main([] { return Shell::current()->has_child_view("again"); }));
  EXPECT_TRUE(on_main([] { return Shell::current()->child_close("again"); }));
}

TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 512) GTEST_SKIP() << "the hard limit is " << saved.rlim_max;
  {
    SoftLimit low(256);
    const auto raised = descriptors::raise_soft_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    EXPECT_EQ(raised.soft, saved.rlim_max);
    EXPECT_EQ(raised.hard, saved.rlim_max);
  }
}

}  // namespace

// The GTK loop runs on the main thread; the suite runs on a thread of its own and ends the loop.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  setenv("GDK_BACKEND", "x11", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  velora_testing::XSession x({.screen = "1280x900x24", .window_manager = false});
  if (!x.ok()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  velora_testing::TempHome home;
  const std::string page = velora_platform::assets::brotli_compress(kPage);
  const velora_platform::assets::Entry entries[] = {
      {"/index.html", reinterpret_cast<const unsigned char*>(page.data()), page.size()}};
  const velora_platform::assets::Table table(entries, {{"/index.html", {}}});
  velora_platform::ShellOptions opt;
  opt.application_id = "org.velora.shelltest" + std::to_string(getpid());
  opt.single_instance = false;
  opt.assets = &table;
  opt.data_directory = (home.path() / "webview").string();
  opt.cache_directory = (home.path() / "cache").string();
  velora_platform::WindowOptions main_window;
  main_window.label = "main";
  main_window.url = "index.html";
  main_window.width = 1000;
  main_window.height = 800;
  opt.windows = {main_window};
  int code = 1;
  std::thread suite;
  opt.on_setup = [&] {
    suite = std::thread([&] {
      code = RUN_ALL_TESTS();
      Shell::post([] { Shell::current()->exit(0); });
    });
  };
  Shell shell(std::move(opt));
  char* args[] = {argv[0], nullptr};
  shell.run(1, args);
  if (suite.joinable()) suite.join();
  return code;
}
