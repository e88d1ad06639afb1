// The tool-call bridge, headless: the router's order with module stand-ins in the table, the
// wrapping rules, the command's answers (bad requests, rejections), the race between a cancel and
// the router with the trace lines it leaves, and velora-tool answering as the command does.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "velora_lib/commands.hpp"
#include "velora_lib/convert.hpp"
#include "velora_lib/convert_file.hpp"
#include "velora_lib/browser.hpp"
#include "velora_lib/tool_router.hpp"
#include "velora_lib/webview_browser.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/trace.hpp"

using namespace velora_lib;
using namespace velora_lib::tool_router;
using namespace std::chrono_literals;

namespace {

json body(const Routed& r) {
  if (!r) return json{{"rejected", r.error().text}};
  return json(r->to_json());
}

ToolRequest req(std::string name, json args = json::object()) {
  ToolRequest r;
  r.name = std::move(name);
  r.args = std::move(args);
  return r;
}

// A stand-in that answers what it was given, so the test sees which module ran and with what.
Module echo(std::string_view name, Stage stage, std::function<bool(const ToolCall&)> takes) {
  return Module{name, stage, std::move(takes), [name](const ToolCall& c) {
                  return wrap::data(json{{"module", name},
                                         {"args", c.args()},
                                         {"action", browser_action(c.name())},
                                         {"session", browser_session(c.request)}});
                }};
}

struct RouterFixture : ::testing::Test {
  velora_testing::TempHome home;
  state::Registry states;
  RouterFixture() { velora_tools::trace::test_hooks::reset(); }
  Routed route(const Table& t, const ToolRequest& r, const CancelGuardPtr& g = nullptr) {
    return commands::route_tool(t, states, call_label(r), r, g);
  }
};

TEST_F(RouterFixture, OrderOfTheRouter) {
  Table t({echo("browser", Stage::Browser, [](const ToolCall&) { return true; }),
           echo("ocr", Stage::Ocr, [](const ToolCall&) { return true; }),
           // Names the library also knows, or that belong to another stage: never asked for them.
           echo("shell", Stage::Shell, names({"calc", "read_pdf", "shell_tool"}))});
  struct Case {
    ToolRequest request;
    json expect;  // the module and the action/session it saw, or the library's answer
  };
  ToolRequest with_session = req("browser_open");
  with_session.browser_session_id = "s1";
  std::vector<Case> cases = {
      {req("browser_click"), {{"module", "browser"}, {"action", "click"}, {"session", "default"}}},
      {with_session, {{"module", "browser"}, {"action", "open"}, {"session", "s1"}}},
      {req("browser_"), {{"module", "browser"}, {"action", ""}, {"session", "default"}}},
      {req("browser_browser_click"), {{"module", "browser"}, {"action", "click"}, {"session", "default"}}},
      {req("read_pdf", {{"ocr", true}}), {{"module", "ocr"}}},
      // Without "ocr" true the library's own read_pdf answers (here: the missing path), never OCR.
      {req("read_pdf", {{"ocr", "true"}}), {{"library", true}}},
      {req("read_pdf", json::object()), {{"library", true}}},
      {req("shell_tool", json::array({1, 2})), {{"module", "shell"}, {"args", json::array({1, 2})}}},
      {req("calc", {{"expression", "2+2"}}), {{"library", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.name + " " + c.request.args.dump());
    auto r = route(t, c.request);
    ASSERT_TRUE(r.has_value());
    if (c.expect.contains("library")) {
      EXPECT_TRUE(!r->ok || !r->data->contains("module")) << "the library serves a name both know: " << body(r);
      continue;
    }
    ASSERT_TRUE(r->ok) << body(r);
    for (auto& [k, v] : c.expect.items()) EXPECT_EQ((*r->data)[k], v) << k;
  }
}

TEST_F(RouterFixture, NamesOfAnAbsentStageNeverReachAnotherModule) {
  // Only shell modules, which (wrongly) claim the names of the browser and OCR stages.
  Table t({echo("shell", Stage::Shell, names({"read_pdf", "browser_click", "installed_apps"}))});
  struct Case {
    ToolRequest request;
    json expect;
  };
  std::vector<Case> cases = {
      {req("browser_click"), {{"ok", false}, {"error", "Неизвестный tool: browser_click"}}},
      {req("read_pdf", {{"ocr", true}}), {{"ok", false}, {"error", "Неизвестный tool: read_pdf"}}},
      {req("no_such_tool"), {{"ok", false}, {"error", "Неизвестный tool: no_such_tool"}}},
      {req("Calc"), {{"ok", false}, {"error", "Неизвестный tool: Calc"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(body(route(t, c.request)), c.expect) << c.request.name;
  EXPECT_EQ(body(route(Table{}, req("installed_apps"))),
            json({{"ok", false}, {"error", "Неизвестный tool: installed_apps"}}));
}

TEST_F(RouterFixture, PrecheckComesFirstAndModulesCannotCrashTheRouter) {
  std::atomic<int> ran{0};
  Table t({Module{"counting", Stage::Browser, [](const ToolCall&) { return true; },
                  [&](const ToolCall&) {
                    ++ran;
                    return wrap::data_only(json::object());
                  }},
           Module{"throws", Stage::Shell, names({"boom"}),
                  [](const ToolCall&) -> Routed { throw std::runtime_error("модуль упал"); }},
           Module{"throws_in_takes", Stage::Shell,
                  [](const ToolCall& c) -> bool {
                    if (c.name() == "bad_takes") throw 42;
                    return false;
                  },
                  nullptr}});
  velora_tools::cancel::CancelState cancels;
  cancels.cancel("c1");
  auto guard = cancels.register_call("c1");
  EXPECT_EQ(body(route(t, req("browser_click"), guard)),
            json({{"ok", false}, {"error", "Выполнение остановлено пользователем; действие не запускалось"}}));
  // A path outside the workspace is refused before any module.
  ToolRequest outside = req("browser_open", {{"path", "/etc/passwd"}});
  outside.workspace_guard = home.path().string();
  auto refused = route(t, outside);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(ran.load(), 0);
  // Arguments that are not an object pass the pre-check and reach the module unchanged.
  ToolRequest odd = req("browser_open", "text");
  odd.workspace_guard = home.path().string();
  EXPECT_TRUE(route(t, odd)->ok);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(body(route(t, req("boom"))), json({{"ok", false}, {"error", "модуль упал"}}));
  EXPECT_EQ(body(route(t, req("bad_takes"))), json({{"ok", false}, {"error", "внутренняя ошибка"}}));
  // A library error text is a failed answer.
  EXPECT_EQ(body(route(t, req("run_command", json::object()))),
            json({{"ok", false}, {"error", "Нужен строковый аргумент command, пришло: ничего"}}));
}

TEST(ToolRouterNames, LabelAndBrowserNames) {
  ToolRequest r = req("calc");
  EXPECT_EQ(call_label(r), "tool calc call=- task=-");
  r.call_id = "c";
  r.task_id = "t";
  EXPECT_EQ(call_label(r), "tool calc call=c task=t");
  EXPECT_FALSE(is_browser_name("browse_x"));
  EXPECT_FALSE(is_ocr_read(req("read_pdf", json::array({true}))));
  EXPECT_FALSE(is_ocr_read(req("read_docx", {{"ocr", true}})));
}

TEST(ToolRouterWrap, EveryRule) {
  using E = std::unexpected<std::string>;
  auto img = [](const char* p) { return json({{"name", std::filesystem::path(p).filename().string()}, {"path", p}, {"kind", "image"}}); };
  auto file = [](const char* p, const char* kind) {
    return json({{"name", std::filesystem::path(p).filename().string()}, {"path", p}, {"kind", kind}});
  };
  json d = {{"x", 1}};
  struct Case {
    const char* what;
    Routed got;
    json expect;
  };
  std::vector<Case> cases = {
      {"data", wrap::data(d), {{"ok", true}, {"data", d}}},
      {"text", wrap::data(E("нет")), {{"ok", false}, {"error", "нет"}}},
      {"data only", wrap::data_only(json::array()), {{"ok", true}, {"data", json::array()}}},
      {"images", wrap::images(std::pair{d, std::vector<std::string>{"/a/1.png", "/a/2.png"}}),
       {{"ok", true}, {"data", d}, {"artifacts", {img("/a/1.png"), img("/a/2.png")}}}},
      {"no images", wrap::images(std::pair{d, std::vector<std::string>{}}), {{"ok", true}, {"data", d}}},
      {"images failed", wrap::images(E("зрение")), {{"ok", false}, {"error", "зрение"}}},
      {"computer with shot", wrap::optional_image(std::pair{d, std::optional<std::string>("/s/shot.png")}),
       {{"ok", true}, {"data", d}, {"artifacts", {img("/s/shot.png")}}}},
      {"computer without", wrap::optional_image(std::pair{d, std::optional<std::string>()}), {{"ok", true}, {"data", d}}},
      {"screenshot", wrap::browser("browser_screenshot", json{{"path", "/b/p.png"}}),
       {{"ok", true}, {"data", {{"path", "/b/p.png"}}}, {"artifacts", {img("/b/p.png")}}}},
      {"download", wrap::browser("browser_download", json{{"path", "/b/f.zip"}}),
       {{"ok", true}, {"data", {{"path", "/b/f.zip"}}}, {"artifacts", {file("/b/f.zip", "file")}}}},
      {"screenshot, empty path", wrap::browser("browser_screenshot", json{{"path", ""}}),
       {{"ok", true}, {"data", {{"path", ""}}}}},
      {"screenshot, path not text", wrap::browser("browser_screenshot", json{{"path", 3}}),
       {{"ok", true}, {"data", {{"path", 3}}}}},
      {"other browser tool with path", wrap::browser("browser_click", json{{"path", "/b/p.png"}}),
       {{"ok", true}, {"data", {{"path", "/b/p.png"}}}}},
      {"render", wrap::video_render(json{{"output", "/v/o.mp4"}, {"cover", "/v/c.jpg"}}),
       {{"ok", true},
        {"data", {{"output", "/v/o.mp4"}, {"cover", "/v/c.jpg"}}},
        {"artifacts", {file("/v/o.mp4", "file"), img("/v/c.jpg")}}}},
      {"render, cover only", wrap::video_render(json{{"cover", "/v/c.jpg"}, {"output", nullptr}}),
       {{"ok", true}, {"data", {{"cover", "/v/c.jpg"}, {"output", nullptr}}}, {"artifacts", {img("/v/c.jpg")}}}},
      {"preview", wrap::video_preview(json{{"stills", {{{"path", "/v/1.png"}}, {{"path", 2}}, "x", {{"path", "/v/3.png"}}}}}),
       {{"ok", true},
        {"data", {{"stills", {{{"path", "/v/1.png"}}, {{"path", 2}}, "x", {{"path", "/v/3.png"}}}}}},
        {"artifacts", {img("/v/1.png"), img("/v/3.png")}}}},
      {"preview, stills not a list", wrap::video_preview(json{{"stills", "no"}}), {{"ok", true}, {"data", {{"stills", "no"}}}}},
      {"convert_file",
       wrap::converted_files(std::pair{std::vector<std::string>{"/c/a.PNG", "/c/b.pdf", "/c/c.XLSX", "/c/d.txt", "/c/e"}, d}),
       {{"ok", true},
        {"data", d},
        {"artifacts",
         {file("/c/a.PNG", "image"), file("/c/b.pdf", "pdf"), file("/c/c.XLSX", "xlsx"), file("/c/d.txt", "file"),
          file("/c/e", "file")}}}},
      {"convert_file, no outputs", wrap::converted_files(std::pair{std::vector<std::string>{}, d}), {{"ok", true}, {"data", d}}},
      {"convert_document",
       wrap::converted_document(wrap::ConvertedDocument{"/d/r.docx", "b-1", {{"pages", 3}, {"path", "/elsewhere"}}}),
       {{"ok", true},
        {"data", {{"path", "/elsewhere"}, {"backup_id", "b-1"}, {"pages", 3}}},
        {"artifacts", {file("/d/r.docx", "docx")}}}},
      {"convert_document, no backup, extra not an object",
       wrap::converted_document(wrap::ConvertedDocument{"/d/r.odt", std::nullopt, "x"}),
       {{"ok", true}, {"data", {{"path", "/d/r.odt"}}}, {"artifacts", {file("/d/r.odt", "file")}}}},
      {"convert_document failed", wrap::converted_document(E("конвертер")), {{"ok", false}, {"error", "конвертер"}}},
      {"live office with artifact", wrap::with_artifact(std::pair{std::optional(wrap::ModuleArtifact{"/o/b.xlsx", "workbook"}), d}),
       {{"ok", true}, {"data", d}, {"artifacts", {file("/o/b.xlsx", "workbook")}}}},
      {"live office failed", wrap::with_artifact(E("COM")), {{"ok", false}, {"error", "COM"}}},
      {"mail answer", wrap::rejecting(std::pair{std::optional<wrap::ModuleArtifact>(), d}), {{"ok", true}, {"data", d}}},
      {"mail refusal", wrap::rejecting(E("ящик не подключён")), {{"rejected", "ящик не подключён"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(body(c.got), c.expect) << c.what;
}

TEST(ToolRouterWrap, ArtifactKinds) {
  for (auto [path, kind] : std::vector<std::pair<const char*, const char*>>{
           {"a.pdf", "pdf"}, {"a.DOCX", "docx"}, {"a.xlsx", "xlsx"}, {"a.png", "file"}, {"noext", "file"}, {".pdf", "file"},
           {"dir.pdf/x", "file"}}) {
    EXPECT_EQ(convert::artifact_kind(path), kind) << path;
  }
  for (auto [path, kind] : std::vector<std::pair<const char*, const char*>>{
           {"a.JPEG", "image"}, {"a.webp", "image"}, {"a.bmp", "image"}, {"a.gif", "image"}, {"a.jpg", "image"},
           {"a.pdf", "pdf"}, {"a.svg", "file"}}) {
    EXPECT_EQ(convert_file::artifact_kind(path), kind) << path;
  }
}

// ---- the command, through a real router and the process's table with stand-ins ----

// Stand-in modules whose runs the test holds and releases.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  void pass() {
    std::unique_lock l(m);
    ++entered;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  bool wait_entered(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return entered >= n; });
  }
};

Gate& gate() {
  static Gate* g = new Gate();
  return *g;
}
std::atomic<int>& slow_runs() {
  static std::atomic<int> n{0};
  return n;
}
const velora_tools::cancel::CancelState* g_cancels = nullptr;

void install_stand_ins() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& t = tool_router::table();
    t.add(Module{"slow", Stage::Shell, names({"bridge_slow"}), [](const ToolCall&) {
                   ++slow_runs();
                   gate().pass();
                   return wrap::data(json{{"late", true}});
                 }});
    // Cancels its own call as it finishes: a cancel after the module's work, before the answer.
    t.add(Module{"self_cancel", Stage::Shell, names({"bridge_self_cancel"}), [](const ToolCall& c) {
                   g_cancels->cancel(*c.call_id());
                   return wrap::data(json{{"late", true}});
                 }});
    t.add(Module{"mail", Stage::Shell, names({"bridge_mail"}), [](const ToolCall& c) {
                   if (c.args().value("fail", false)) return wrap::rejecting(std::unexpected("Ящик не найден"));
                   return wrap::rejecting(std::pair{std::optional(wrap::ModuleArtifact{"/m/a.pdf", "pdf"}), json{{"sent", 1}}});
                 }});
    // Answers that cannot fail, under names of their own (the real desktop modules hold theirs).
    t.add(Module{"running_apps", Stage::Shell, names({"bridge_installed", "bridge_running"}),
                 [](const ToolCall&) { return wrap::data_only(json::array({"Files"})); }});
  });
}

struct Answer {
  bool ok;
  json value;
};

struct CommandFixture : ::testing::Test {
  velora_testing::TempHome home;
  state::Registry states;
  std::shared_ptr<velora_tools::cancel::CancelState> cancels = std::make_shared<velora_tools::cancel::CancelState>();
  ipc::Router router{states, [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); }};

  CommandFixture() {
    velora_tools::trace::test_hooks::reset();
    states.manage(cancels);
    // The browser family's states, registered at start-up as in the program.
    states.manage(std::make_shared<browser::BrowserState>());
    states.manage(std::make_shared<webview_browser::WebviewBrowserState>());
    g_cancels = cancels.get();
    commands::register_all(router);
    install_stand_ins();
  }

  // Starts one call; the future holds its answer; `count` how many answers it got.
  std::future<Answer> invoke(const std::string& cmd, json args, std::shared_ptr<std::atomic<int>> count = nullptr) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto f = promise->get_future();
    router.invoke({cmd, std::move(args), "main", "main", ipc::Responder(cmd, [promise, count](bool ok, json v) {
                     if (count && (*count)++ > 0) return;
                     promise->set_value({ok, std::move(v)});
                   }),
                   {}});
    return f;
  }
  Answer execute(json request) {
    auto f = invoke("execute_tool", {{"request", std::move(request)}});
    if (f.wait_for(10s) != std::future_status::ready) return {false, "timeout"};
    return f.get();
  }
  void cancel(const std::string& id) { EXPECT_TRUE(invoke("cancel_tool", {{"callId", id}}).get().ok); }

  std::vector<std::string> trace_lines(const std::string& needle) {
    std::ifstream in(home.data_root() / "logs" / "native-trace.log");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find("] ");
      if (at == std::string::npos) continue;
      std::string text = line.substr(at + 2);
      if (text.find(needle) != std::string::npos) out.push_back(text);
    }
    return out;
  }
  // The router's own call has ended ("<< {label} ...").
  bool router_ended(const std::string& label) {
    for (int i = 0; i < 200; ++i) {
      for (const auto& l : trace_lines(label)) {
        if (l.rfind("<< " + label + " ", 0) == 0) return true;
      }
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
};

const json kAbandoned = {{"ok", false}, {"error", "Выполнение остановлено пользователем; ожидание результата прервано"}};

TEST_F(CommandFixture, BadRequestsAreRefusedBeforeAnything) {
  struct Case {
    json request;
    std::string detail;
  };
  std::vector<Case> cases = {
      {{{"name", 5}, {"call_id", "bad-1"}}, "invalid type: integer `5`, expected a string"},
      {{{"args", json::object()}, {"call_id", "bad-2"}}, "missing field `name`"},
      {{{"name", "calc"}, {"call_id", 7}}, "invalid type: integer `7`, expected a string"},
      {json::array({"calc", json::object(), "bad-3", nullptr, nullptr, nullptr, 1}),
       "invalid length 7, expected fewer elements in array"},
      {nullptr, "invalid type: null, expected struct ToolRequest"},
  };
  for (const auto& c : cases) {
    auto a = execute(c.request);
    EXPECT_FALSE(a.ok) << c.request;
    EXPECT_EQ(a.value, "invalid args `request` for command `execute_tool`: " + c.detail) << c.request;
  }
  EXPECT_EQ(cancels->entry_count(), 0u) << "nothing registered";
  EXPECT_TRUE(trace_lines(">> ipc").empty()) << "no trace call";
  // The positional form is a request too.
  EXPECT_EQ(execute(json::array({"no_such_tool"})).value, json({{"ok", false}, {"error", "Неизвестный tool: no_such_tool"}}));
}

TEST_F(CommandFixture, AnswersOfEachKind) {
  auto calc = execute({{"name", "calc"}, {"args", {{"expression", "2+2"}}}, {"call_id", "k-1"}});
  EXPECT_TRUE(calc.ok);
  EXPECT_EQ(calc.value["ok"], true) << calc.value;
  EXPECT_EQ(execute({{"name", "run_command"}, {"args", json::object()}}).value,
            json({{"ok", false}, {"error", "Нужен строковый аргумент command, пришло: ничего"}}));
  for (const char* name : {"bridge_installed", "bridge_running"}) {
    auto a = execute({{"name", name}, {"args", json::object()}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, json({{"ok", true}, {"data", {"Files"}}})) << name;
  }
  // A module whose refusal rejects the command itself; its answers are ordinary responses.
  auto refused = execute({{"name", "bridge_mail"}, {"args", {{"fail", true}}}, {"call_id", "m-1"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Ящик не найден");
  auto sent = execute({{"name", "bridge_mail"}, {"args", json::object()}});
  EXPECT_TRUE(sent.ok);
  EXPECT_EQ(sent.value, json({{"ok", true},
                              {"data", {{"sent", 1}}},
                              {"artifacts", {{{"name", "a.pdf"}, {"path", "/m/a.pdf"}, {"kind", "pdf"}}}}}));
  // The entry goes as its call ends, which may be a moment after the answer reached the caller.
  for (int i = 0; i < 500 && cancels->entry_count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cancels->entry_count(), 0u) << "every entry goes with its call";
}

TEST_F(CommandFixture, CancelRaces) {
  struct Case {
    const char* what;
    std::string tool;
    std::optional<std::string> call_id;
    enum { Before, During, Never } cancel;
    json answer;
    std::vector<std::string> trace;  // lines of this call, in order ("L" is the label)
    int module_runs;
  };
  std::vector<Case> cases = {
      {"cancel before the request arrives", "bridge_slow", "race-1", Case::Before, kAbandoned,
       {">> ipc L", "-- ipc: L abandoned by cancel", "<< ipc L", ">> L", "<< L"}, 0},
      {"cancel during a long tool", "bridge_slow", "race-2", Case::During, kAbandoned,
       {">> ipc L", ">> L", "-- ipc: L abandoned by cancel", "<< ipc L", "<< L"}, 1},
      {"cancel after the module finished, before the answer", "bridge_self_cancel", "race-3", Case::Never, kAbandoned,
       {">> ipc L", ">> L", "-- ipc: L abandoned by cancel", "<< ipc L", "<< L"}, 0},
      {"no call id: the command waits for the router", "bridge_slow", std::nullopt, Case::During,
       {{"ok", true}, {"data", {{"late", true}}}}, {">> ipc L", ">> L", "<< L", "<< ipc L"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard l(gate().m);
      gate().open = false;
      gate().entered = 0;
    }
    slow_runs() = 0;
    json request = {{"name", c.tool}, {"args", json::object()}, {"task_id", "t"}};
    if (c.call_id) request["call_id"] = *c.call_id;
    if (c.cancel == Case::Before) cancel(*c.call_id);
    auto count = std::make_shared<std::atomic<int>>(0);
    auto answer = invoke("execute_tool", {{"request", request}}, count);
    if (c.cancel == Case::During) {
      ASSERT_TRUE(gate().wait_entered(1));
      cancel(c.call_id.value_or("race-none"));
    }
    if (c.call_id) {
      // Answered while the module is still held: the answer does not wait for it.
      ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(answer.get().value, c.answer);
      gate().release();
    } else {
      EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout) << "a call without id cannot be cancelled";
      gate().release();
      ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(answer.get().value, c.answer);
    }
    std::string label = fmt::format("tool {} call={} task=t", c.tool, c.call_id.value_or("-"));
    ASSERT_TRUE(router_ended(label));
    EXPECT_EQ(count->load(), 1) << "the router's later answer is dropped";
    EXPECT_EQ(slow_runs().load(), c.tool == "bridge_slow" ? c.module_runs : 0);
    std::vector<std::string> got;
    for (auto l : trace_lines(label)) {
      for (auto at = l.find(label); at != std::string::npos; at = l.find(label)) l.replace(at, label.size(), "L");
      // "<< L 12 ms (last step: ...)" without its time
      if (auto ms = l.find(" ms (last step"); l.rfind("<< ", 0) == 0 && ms != std::string::npos) {
        l = l.substr(0, l.rfind(' ', ms - 1));
      }
      got.push_back(l);
    }
    EXPECT_EQ(got, c.trace);
  }
  // Entries go when the router lets go; only the cancel that no call claimed stays (until purged).
  for (int i = 0; i < 100 && cancels->entry_count() > 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cancels->entry_count(), 1u);
}

// A stop of create_archive while it compresses (cancel_tool with the call's id) answers the page at
// once and reaches the writer: the call ends soon after, the file that stood at the destination is
// as it was and no temporary is left beside it. Today the whole archive took the old file's place
// seconds after the chat had said nothing was changed.
TEST_F(CommandFixture, AStoppedArchiveLeavesItsDestinationAsItWas) {
  const auto src = home.path() / "src";
  std::filesystem::create_directories(src);
  {
    // 64 MiB that do not compress: packing them takes a while.
    std::ofstream out(src / "noise.bin", std::ios::binary);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    std::vector<std::uint64_t> block(1 << 14);
    for (int i = 0; i < 64 * 8; ++i) {
      for (auto& word : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        word = x;
      }
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  const auto out = home.path() / "out";
  std::filesystem::create_directories(out);
  std::ofstream(out / "report.zip") << "the archive from before";
  const auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out)) names.push_back(e.path().filename().string());
    return names;
  };
  const auto compressing = [&] {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().find(".tmp.") != std::string::npos && it->file_size(ec) > (1u << 20))
        return true;
    return false;
  };

  auto answer = invoke("execute_tool", {{"request",
                                         {{"name", "create_archive"},
                                          {"args", {{"destination", (out / "report.zip").string()}, {"paths", {src.string()}}}},
                                          {"call_id", "zip-1"},
                                          {"task_id", "t"}}}});
  for (int i = 0; i < 60000 && !compressing(); ++i) {
    ASSERT_EQ(answer.wait_for(1ms), std::future_status::timeout) << "the archive was finished before the stop";
  }
  ASSERT_TRUE(compressing());
  const auto stopped_at = std::chrono::steady_clock::now();
  cancel("zip-1");
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get().value, kAbandoned);
  ASSERT_TRUE(router_ended("tool create_archive call=zip-1 task=t"));
  std::cout << "the call ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped_at).count()
            << " ms after the stop\n";
  EXPECT_EQ(leftovers(), std::vector<std::string>{"report.zip"});
  std::ifstream in(out / "report.zip");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the archive from before");
  EXPECT_FALSE(std::filesystem::exists(home.data_root() / "backups" / "journal.jsonl")) << "nothing was backed up";
}

// velora-tool runs the same router: its answers equal the command's for each road it reaches.
TEST_F(CommandFixture, VeloraToolAnswersAsTheCommand) {
  const std::string tool = std::string(VELORA_BINARY_DIR) + "/testing/velora_tool/velora-tool";
  ASSERT_EQ(::access(tool.c_str(), X_OK), 0) << tool;
  std::vector<json> requests = {
      {{"name", "calc"}, {"args", {{"expression", "0.1+0.2"}}}},
      {{"name", "no_such_tool"}},
      {{"name", "browser_click"}, {"args", json::object()}},
      {{"name", "read_pdf"}, {"args", {{"ocr", true}}}},
      {{"name", "run_command"}, {"args", json::object()}},
  };
  for (const auto& r : requests) {
    std::string cmd = tool + " '" + r.dump() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    std::array<char, 4096> buf{};
    while (auto n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    EXPECT_EQ(::pclose(p), 0) << r;
    auto a = execute(r);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(json::parse(out, nullptr, false), a.value) << r;
  }
}

}  // namespace
