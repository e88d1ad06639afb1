// The tool-call bridge in the real program under Xvfb: the main page runs a long command through
// execute_tool, cancel_tool answers it at once, the command's process group is gone and the trace
// records the abandoned call.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "velora_testing/app_test.hpp"
#include "velora_testing/files.hpp"

using namespace velora_testing::shell_driver;

namespace {

// The command line that marks the sleep of this test among all processes.
constexpr const char* kMarker = "sleep 37.25";

bool marker_running() {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    // A process that ends while its cmdline is read fails the read (ESRCH): slurp takes that as
    // empty, where a stream iterator throws it.
    std::string cmd = velora_testing::slurp(e.path() / "cmdline");
    for (char& c : cmd) {
      if (c == '\0') c = ' ';
    }
    if (cmd.find(kMarker) != std::string::npos) return true;
  }
  return false;
}

TEST(ToolBridgeE2E, CancelAnswersALongCommandAtOnce) {
  velora_testing::AppSession app(velora_testing::AppOptions{.suite = "tool-bridge", .backend = false, .keyring = false});
  VELORA_E2E_REQUIRE_STARTED(app.start({}, false));
  Driver& driver = app.driver();
  ASSERT_TRUE(driver.wait_page(30s)) << driver.webdriver("GET", "/url").dump();

  json request = {{"name", "run_command"},
                  {"args", {{"command", kMarker}}},
                  {"call_id", "e2e-sleep"},
                  {"task_id", "e2e"}};
  driver.script("window.webkit.messageHandlers.velora.postMessage(" +
                json({{"id", 4e12 + 101}, {"cmd", "execute_tool"}, {"args", {{"request", request}}}}).dump() +
                "); return 1;");
  ASSERT_TRUE(Driver::wait_for(marker_running, 15s)) << "the command did not start";

  auto r = driver.script(R"JS(
    const done = arguments[arguments.length - 1];
    const T = window.__E2E__;
    const t0 = performance.now();
    window.webkit.messageHandlers.velora.postMessage({id: 4e12 + 102, cmd: "cancel_tool", args: {callId: "e2e-sleep"}});
    // The two answers come in either order: the call's is timed, and the cancel's is waited for too.
    let ms = null;
    const poll = setInterval(() => {
      const a = T.answers[4e12 + 101], c = T.answers[4e12 + 102];
      if (a && ms === null) ms = performance.now() - t0;
      if ((a && c) || performance.now() - t0 > 20000) {
        clearInterval(poll);
        done({answer: a || null, cancel: c || null, ms: ms === null ? performance.now() - t0 : ms});
      }
    }, 2);
  )JS",
                         true);
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["answer"], json({{"ok", true},
                               {"value",
                                {{"ok", false},
                                 {"error", "Выполнение остановлено пользователем; ожидание результата прервано"}}}}))
      << r.dump();
  EXPECT_EQ(r["cancel"], json({{"ok", true}, {"value", nullptr}})) << r.dump();
  // At once: the page does not wait for the command (which would take 37 s). A second is what a
  // quiet desktop needs, stretched like every wait on a loaded one.
  EXPECT_LT(r["ms"].get<double>(), static_cast<double>(Driver::scaled(1000ms).count())) << r.dump();
  RecordProperty("cancel_to_answer_ms", std::to_string(r["ms"].get<double>()));

  // The command's process group is gone.
  EXPECT_TRUE(Driver::wait_for([] { return !marker_running(); }, 5s)) << "the sleep still runs";

  EXPECT_NE(app.native_trace().find("-- ipc: tool run_command call=e2e-sleep task=e2e abandoned by cancel"), std::string::npos)
      << app.native_trace();
}

// An answer reaches the page as JSON text inside a script: quotes, backslashes, escapes, the two
// line separators of old script grammars and what looks like markup arrive as they were written.
TEST(ToolBridgeE2E, AnswersArriveIntactWhateverTheyHold) {
  velora_testing::AppSession app(velora_testing::AppOptions{.suite = "tool-bridge-text", .backend = false, .keyring = false});
  VELORA_E2E_REQUIRE_STARTED(app.start({}, false));
  ASSERT_TRUE(app.driver().wait_page(30s)) << app.driver().webdriver("GET", "/url").dump();
  const std::string text = "a\"b\\c\\u0041 \u2028d\u2029e</script>\")); alert(1); // ёЁ 😀\n\tend";
  const auto file = app.home() / "tricky.txt";
  std::ofstream(file, std::ios::binary) << text;
  json request = {{"name", "run_command"},
                  {"args", {{"command", "cat " + file.string()}}},
                  {"call_id", "e2e-text"},
                  {"task_id", "e2e"}};
  auto answer = app.ipc("execute_tool", {{"request", request}}, 60s);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  ASSERT_EQ(answer["value"]["ok"], true) << answer.dump();
  // The command's output is somewhere in the answer, whole.
  bool found = false;
  std::function<void(const json&)> look = [&](const json& v) {
    if (v.is_string() && v.get<std::string>().find(text) != std::string::npos) found = true;
    if (v.is_structured())
      for (const auto& item : v) look(item);
  };
  look(answer["value"]);
  EXPECT_TRUE(found) << answer.dump();
}

}  // namespace
