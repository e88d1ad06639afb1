// The run record on a real data root: strict marker reading, the journal's rotation boundary,
// concurrent writers, lines that do not fit on a full disk, the lifecycle state's reports, the memory sample over real child processes,
// the previous-exit classifier over crafted files, and the page's trace note.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "velora_lib/lifecycle.hpp"
#include "velora_testing/small_volume.hpp"
#include "velora_testing/temp_home.hpp"

namespace lc = velora_lib::lifecycle;
using nlohmann::json;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
std::vector<json> journal_lines(const std::filesystem::path& p) {
  std::vector<json> out;
  std::ifstream in(p, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));  // throws on a torn line
  return out;
}
std::vector<json> events_named(const std::vector<json>& lines, const std::string& name) {
  std::vector<json> out;
  for (const auto& l : lines) if (l.value("event", "") == name) out.push_back(l);
  return out;
}

class Records : public ::testing::Test {
 protected:
  velora_testing::TempHome home;
  std::filesystem::path marker() const { return home.data_root() / "live-process.json"; }
  std::filesystem::path journal() const { return home.data_root() / "logs" / "lifecycle.jsonl"; }
};

const std::string kFullMarker =
    R"({"session_id":"s-1","pid":42,"started_at":"2026-01-01T00:00:00.000Z","version":"1.6.7","executable":"/x",)"
    R"("debug_build":false,"e2e":false,"active_tasks":["t1"],"exit_requested_event_seen":true,"clean_exit":false,"ui_ready":true})";

TEST_F(Records, MarkerReadsStrictlyAndLeavesTheFileAlone) {
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  std::string no_flags = kFullMarker;
  for (const char* key : {R"(,"active_tasks":["t1"])", R"(,"exit_requested_event_seen":true)", R"(,"clean_exit":false)",
                          R"(,"ui_ready":true)"}) {
    no_flags.erase(no_flags.find(key), std::strlen(key));
  }
  std::string without_e2e = kFullMarker;
  without_e2e.erase(without_e2e.find(R"("e2e":false,)"), std::strlen(R"("e2e":false,)"));
  const std::vector<Case> cases = {
      {"whole", kFullMarker, true},
      {"white space around", "  \n" + kFullMarker + "\n", true},
      {"extra keys", R"({"zzz":{"a":1,"a":2},)" + kFullMarker.substr(1), true},
      {"flags missing", no_flags, true},
      {"optional null", R"({"parent_pid":null,)" + kFullMarker.substr(1), true},
      {"empty", "", false},
      {"over the size cap", kFullMarker + std::string(lc::kMaxMarkerBytes, ' '), false},
      {"not json", "{not json", false},
      {"an array", "[1]", false},
      {"duplicate key", R"({"pid":1,)" + kFullMarker.substr(1), false},
      {"required key missing", without_e2e, false},
      {"pid as text", R"({"pid":"42",)" + kFullMarker.substr(kFullMarker.find(R"("started_at")")), false},
      {"negative parent", R"({"parent_pid":-1,)" + kFullMarker.substr(1), false},
      {"task not text", R"({"active_tasks":[1],)" + kFullMarker.substr(1).replace(
                                                        kFullMarker.substr(1).find(R"("active_tasks":["t1"],)"),
                                                        std::strlen(R"("active_tasks":["t1"],)"), ""),
       false},
  };
  for (const auto& c : cases) {
    write_file(marker(), c.text);
    auto m = lc::read_marker();
    EXPECT_EQ(m.has_value(), c.readable) << c.name;
    EXPECT_EQ(read_file(marker()), c.text) << c.name << ": the reader changed the file";
    if (m && std::string(c.name) == "flags missing") {
      EXPECT_TRUE(m->active_tasks.empty());
      EXPECT_FALSE(m->exit_requested_event_seen || m->clean_exit || m->ui_ready);
    }
  }
  std::filesystem::remove(marker());
  EXPECT_FALSE(lc::read_marker());
  std::filesystem::create_directory(marker());  // a folder in its place is no marker either
  EXPECT_FALSE(lc::read_marker());
  EXPECT_TRUE(std::filesystem::is_directory(marker()));
}

TEST_F(Records, MarkerIsWrittenCompactInItsOrderWithoutNullOptionals) {
  lc::ProcessMarker m;
  m.session_id = "abc";
  m.pid = 7;
  m.started_at = "2026-01-01T00:00:00.000Z";
  m.executable = "/opt/\xff";
  m.parent_name = "bash";
  m.active_tasks = {"a", "b"};
  lc::write_marker(m);
  const std::string text = read_file(marker());
  EXPECT_EQ(text,
            R"({"session_id":"abc","pid":7,"started_at":"2026-01-01T00:00:00.000Z","version":"unknown",)"
            R"("executable":"/opt/)" "\xEF\xBF\xBD" R"(","parent_name":"bash","debug_build":false,"e2e":false,)"
            R"("active_tasks":["a","b"],"exit_requested_event_seen":false,"clean_exit":false,"ui_ready":false})");
  EXPECT_FALSE(std::filesystem::exists(home.data_root() / "live-process.json.tmp"));
  auto back = lc::read_marker();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->parent_pid);
  EXPECT_EQ(back->active_tasks, m.active_tasks);
}

TEST_F(Records, JournalRotatesOnlyAboveEightMiB) {
  const auto old = journal().string() + ".old";
  for (std::uint64_t size : {lc::kJournalRotateAbove, lc::kJournalRotateAbove + 1}) {
    write_file(old, "older\n");
    write_file(journal(), std::string(size - 1, 'x') + "\n");
    lc::append_event(json{{"event", "probe"}, {"at", "kept"}, {"b", 1}, {"a", 2}});
    const auto tail = read_file(journal());
    if (size == lc::kJournalRotateAbove) {
      EXPECT_EQ(std::filesystem::file_size(journal()), size + tail.substr(size).size());
      EXPECT_EQ(read_file(old), "older\n");
    } else {
      EXPECT_EQ(std::filesystem::file_size(old), size) << "the full journal moved aside, replacing the older one";
      // A fresh journal with the one line, keys sorted, its own "at" kept.
      EXPECT_EQ(tail, R"({"a":2,"at":"kept","b":1,"event":"probe"})" "\n");
    }
  }
}

TEST_F(Records, ConcurrentWritersLeaveAWholeMarkerAndWholeLines) {
  auto state = lc::LifecycleState::create();
  lc::start_session(*state, "1.0.0");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string id = "task-" + std::to_string(t) + "-" + std::to_string(i);
        state->task_started(id);
        state->note_exit_intent("reason-" + std::to_string(t), std::nullopt);
        state->task_finished(id, "completed");
      }
    });
  }
  for (auto& th : threads) th.join();
  auto m = lc::read_marker();
  ASSERT_TRUE(m) << read_file(marker());
  EXPECT_EQ(m->session_id, state->snapshot().session_id);
  std::vector<json> lines;
  ASSERT_NO_THROW(lines = journal_lines(journal()));
  EXPECT_EQ(events_named(lines, "task_started").size(), 320u);
  EXPECT_EQ(events_named(lines, "task_finished").size(), 320u);
  EXPECT_EQ(events_named(lines, "exit_intent").size(), 320u);
}

// A journal line the disk has no room for leaves nothing of itself, whichever writer wrote it (an
// event, or the panic line of the signal handler as the process dies): today its first part stayed
// and the next start's first record was glued to it, both lost to the reader.
TEST_F(Records, ALineThatDoesNotFitOnAFullDiskLeavesNothing) {
  const std::filesystem::path logs = home.data_root() / "logs";
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"an event", [] { lc::append_event(json{{"event", "probe"}, {"text", std::string(200 * 1024, 'x')}}); }},
      {"a panic line from the signal handler",
       [] {
         const pid_t pid = ::fork();
         if (pid == 0) {
           const struct rlimit no_core{0, 0};
           ::setrlimit(RLIMIT_CORE, &no_core);
           lc::install_panic_hook();
           ::raise(SIGSEGV);
           ::_exit(0);
         }
         int status = 0;
         ::waitpid(pid, &status, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto seen = velora_testing::on_small_volume(logs, 1 << 20, [&] {
      json out;
      lc::append_event(json{{"event", "before"}});
      // The journal's last page keeps a little room: the line's first bytes fit, the rest does not.
      const auto size = std::filesystem::file_size(journal());
      const std::string pad_event = json{{"at", "x"}, {"event", "pad"}, {"text", ""}}.dump() + "\n";
      lc::append_event(json{{"at", "x"}, {"event", "pad"}, {"text", std::string(4096 - 40 - size - pad_event.size(), 'p')}});
      const std::string before = read_file(journal());
      if (!velora_testing::fill_volume(logs / "filler")) return std::string("{}");
      c.write();
      out["unchanged"] = read_file(journal()) == before;
      std::filesystem::remove(logs / "filler");
      lc::append_event(json{{"event", "after"}});
      json events = json::array();
      try {
        for (const auto& l : journal_lines(journal())) events.push_back(l["event"]);
      } catch (const std::exception& e) {
        events = std::string("torn: ") + e.what();
      }
      out["events"] = events;
      return out.dump();
    });
    if (!seen && seen.error().starts_with("cannot mount")) GTEST_SKIP() << seen.error();
    ASSERT_TRUE(seen) << seen.error();
    const auto out = json::parse(*seen);
    ASSERT_TRUE(out.contains("events")) << "the volume could not be filled";
    EXPECT_EQ(out["unchanged"], true);
    EXPECT_EQ(out["events"], json({"before", "pad", "after"}));
  }
}

TEST_F(Records, TasksAreCutListedOnceAndLogged) {
  auto state = lc::LifecycleState::create();
  const std::string long_id = std::string(299, 'x') + "\xD0\x96";  // 300 characters, the last of two bytes
  const std::string cut_id(240, 'x');
  state->task_started(long_id);
  state->task_started(long_id);
  EXPECT_EQ(state->snapshot().active_tasks, std::vector<std::string>{cut_id});
  EXPECT_EQ(lc::read_marker()->active_tasks, std::vector<std::string>{cut_id});
  state->task_started("other");
  EXPECT_FALSE(state->task_finished("never-started", "failed"));
  EXPECT_FALSE(state->task_finished(long_id, "completed"));
  EXPECT_TRUE(state->task_finished("other", std::string(300, 's')));
  auto lines = journal_lines(journal());
  auto started = events_named(lines, "task_started");
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0]["task_id"], cut_id);
  auto finished = events_named(lines, "task_finished");
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_EQ(finished[2]["status"].get<std::string>().size(), 240u);
  for (const auto& l : lines) {
    EXPECT_EQ(l["session_id"], state->snapshot().session_id);
    EXPECT_TRUE(l["at"].is_string());
  }

  state->ui_ready();
  state->ui_ready();
  auto ready = events_named(journal_lines(journal()), "ui_ready");
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0]["first"], true);
  EXPECT_EQ(ready[1]["first"], false);
  EXPECT_TRUE(lc::read_marker()->ui_ready);
}

TEST_F(Records, MemorySamplesAreSpacedAMinuteApart) {
  auto state = lc::LifecycleState::create();
  auto now = std::chrono::steady_clock::now();
  state->set_clock([&] { return now; });
  auto memory_events = [&] { return events_named(journal_lines(journal()), "memory").size(); };
  state->task_progress("t", 1, "read_file");
  EXPECT_EQ(memory_events(), 1u);
  now += std::chrono::seconds(10);
  state->task_progress("unlisted", 2, "write_file");
  EXPECT_EQ(memory_events(), 1u);
  now += std::chrono::milliseconds(49999);  // 59.999 s after the first: still held off
  state->task_progress("t", 3, "x");
  EXPECT_EQ(memory_events(), 1u);
  now += std::chrono::milliseconds(1);
  state->task_progress("t", 4, "x");
  EXPECT_EQ(memory_events(), 2u);
  auto progress = events_named(journal_lines(journal()), "task_progress");
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[1]["task_id"], "unlisted");
  EXPECT_EQ(progress[1]["calls"], 2);
  EXPECT_FALSE(lc::read_marker()) << "progress reports do not write the marker";
}

TEST_F(Records, MemorySampleCountsEveryDescendant) {
  auto before = lc::memory_sample(::getpid());
  ASSERT_TRUE(before);
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", "30", nullptr);
      ::_exit(127);
    }
    children.push_back(pid);
  }
  auto sample = lc::memory_sample(::getpid());
  for (pid_t p : children) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->webview_processes, before->webview_processes + 3);
  EXPECT_GT(sample->app_mb, 0u);
  EXPECT_FALSE(lc::memory_sample(0x7ffffff0));
}

// Processes that end while /proc is read leave entries that fail to read: the sample skips them.
TEST_F(Records, MemorySampleSkipsProcessesThatEndWhileItReads) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      std::vector<pid_t> batch;
      for (int i = 0; i < 16; ++i) {
        pid_t pid = 0;
        char* argv[] = {const_cast<char*>("true"), nullptr};
        if (::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) == 0) batch.push_back(pid);
      }
      for (pid_t p : batch) ::waitpid(p, nullptr, 0);
    }
  });
  int samples = 0;
  try {
    for (; samples < 500; ++samples) ASSERT_TRUE(lc::memory_sample(::getpid()));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "sample " << samples << " threw: " << e.what();
  }
  stop = true;
  churn.join();
}

TEST_F(Records, ParentProcessIsTheOneThatStartedUs) {
  auto parent = lc::parent_process();
  ASSERT_TRUE(parent.pid);
  EXPECT_EQ(*parent.pid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_TRUE(parent.name && !parent.name->empty());
}

TEST_F(Records, ExitIntentAndRunEvents) {
  auto state = lc::LifecycleState::create();
  state->note_exit_intent(std::string(300, 'r'), std::string_view("1.7.0"));
  state->note_exit_intent("tray_menu", std::nullopt);
  auto m = lc::read_marker();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->expected_exit, "tray_menu");
  EXPECT_FALSE(m->expected_exit_detail);
  lc::handle_run_event(*state, {lc::RunEventKind::ExitRequested, std::nullopt});
  lc::handle_run_event(*state, {lc::RunEventKind::ExitRequested, 0});
  lc::handle_run_event(*state, {lc::RunEventKind::Other, std::nullopt});
  lc::handle_run_event(*state, {lc::RunEventKind::Exit, std::nullopt});
  auto lines = journal_lines(journal());
  auto intents = events_named(lines, "exit_intent");
  ASSERT_EQ(intents.size(), 2u);
  EXPECT_EQ(intents[0]["reason"].get<std::string>().size(), 240u);
  EXPECT_EQ(intents[0]["detail"], "1.7.0");
  EXPECT_TRUE(intents[1]["detail"].is_null());
  auto requests = events_named(lines, "shell_exit_requested");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0]["code"].is_null());
  EXPECT_EQ(requests[1]["code"], 0);
  EXPECT_EQ(requests[1]["expected_exit"], "tray_menu");
  EXPECT_EQ(events_named(lines, "shell_exit").size(), 1u);
  EXPECT_EQ(lines.size(), 5u) << "an unrelated run event writes nothing";
  m = lc::read_marker();
  EXPECT_TRUE(m->exit_requested_event_seen && m->clean_exit);
  state->clear_exit_intent_fields();
  m = lc::read_marker();
  EXPECT_FALSE(m->expected_exit || m->expected_exit_detail);
  EXPECT_EQ(journal_lines(journal()).size(), 5u);
}

// ---- the classifier ----

TEST(Classifier, VerdictsOverCraftedRecords) {
  lc::ProcessMarker clean;
  clean.session_id = "old";
  clean.pid = 100;
  clean.clean_exit = true;
  lc::ProcessMarker requested = clean;
  requested.clean_exit = false;
  requested.exit_requested_event_seen = true;
  lc::ProcessMarker vanished = requested;
  vanished.exit_requested_event_seen = false;
  vanished.active_tasks = {"live"};

  const json start = {{"event", "process_start"}, {"session_id", "old"}, {"pid", 100}, {"at", "T0"}, {"version", "1.6.7"}};
  auto watchdog = [](json extra) {
    json r = {{"event", "process_exit_observed"}, {"session_id", "old"}, {"at", "T9"}};
    r.update(extra);
    return r;
  };
  struct Case {
    const char* name;
    std::optional<lc::ProcessMarker> marker;
    std::vector<json> records;
    std::string classification;
    std::string source;
    std::function<void(const lc::PreviousExit&)> more;
  };
  const std::vector<Case> cases = {
      {"clean without intent", clean, {}, "clean_exit_without_intent", "exit_event", {}},
      {"intent cleared in the marker, kept in the journal", clean,
       {{{"event", "exit_intent"}, {"session_id", "old"}, {"reason", "tray_menu"}}}, "expected_exit", "exit_event",
       [](const lc::PreviousExit& v) { EXPECT_EQ(v.expected_exit, "tray_menu"); }},
      {"requested then killed", requested, {}, "exit_requested_then_killed", "exit_event", {}},
      {"vanished", vanished, {}, "vanished_without_exit_record", "no_record",
       [](const lc::PreviousExit& v) {
         EXPECT_TRUE(v.leftover_marker);
         EXPECT_EQ(v.active_tasks, std::vector<std::string>{"live"});
       }},
      {"no marker: tasks from the journal", std::nullopt,
       {start,
        {{"event", "task_started"}, {"session_id", "old"}, {"task_id", "a"}},
        {{"event", "task_started"}, {"session_id", "old"}, {"task_id", "a"}},
        {{"event", "task_started"}, {"session_id", "old"}, {"task_id", "b"}},
        {{"event", "task_finished"}, {"session_id", "old"}, {"task_id", "b"}},
        {{"event", "task_finished"}, {"session_id", "old"}, {"task_id", "b"}},
        {{"event", "panic"}, {"session_id", "old"}},
        {{"event", "panic"}, {"session_id", "other"}},
        {{"event", "memory"}, {"session_id", "old"}, {"app_mb", 12.5}, {"webview_mb", 80}},
        {{"event", "process_start"}, {"session_id", "now"}, {"pid", 5}}},
       "vanished_without_exit_record", "no_record",
       [](const lc::PreviousExit& v) {
         EXPECT_EQ(v.session_id, "old");
         EXPECT_FALSE(v.leftover_marker);
         EXPECT_EQ(v.active_tasks, std::vector<std::string>{"a"});
         EXPECT_EQ(v.panics, 1u);
         EXPECT_EQ(v.started_at, "T0");
         EXPECT_EQ(v.version, "1.6.7");
         EXPECT_FALSE(v.app_memory_mb);
         EXPECT_EQ(v.webview_memory_mb, 80u);
       }},
      {"shell exit seen", std::nullopt, {start, {{"event", "shell_exit"}, {"session_id", "old"}, {"at", "T5"}}},
       "clean_exit_without_intent", "exit_event", [](const lc::PreviousExit& v) { EXPECT_EQ(v.ended_at, "T5"); }},
      {"last request code wins", requested,
       {{{"event", "shell_exit_requested"}, {"session_id", "old"}, {"code", 0}},
        {{"event", "shell_exit_requested"}, {"session_id", "old"}, {"code", nullptr}}},
       "exit_requested_then_killed", "exit_event",
       [](const lc::PreviousExit& v) {
         EXPECT_TRUE(v.exit_requested);
         EXPECT_FALSE(v.exit_request_code);
       }},
      {"watchdog access violation", vanished, {watchdog({{"exit_code", 3221225477u}})}, "access_violation", "watchdog",
       [](const lc::PreviousExit& v) {
         EXPECT_EQ(v.exit_code, 3221225477);
         EXPECT_EQ(v.ended_at, "T9");
       }},
      {"watchdog -1 as unsigned", vanished, {watchdog({{"exit_code", 4294967295u}})}, "external_termination_likely",
       "watchdog", {}},
      {"watchdog unnamed exception", vanished, {watchdog({{"exit_code", 0xC0000001u}})}, "windows_exception", "watchdog", {}},
      {"watchdog plain code", vanished, {watchdog({{"exit_code", 2}})}, "nonzero_exit", "watchdog", {}},
      {"watchdog 101", vanished, {watchdog({{"exit_code", 101}})}, "panic_exit", "watchdog", {}},
      {"watchdog negative code", vanished, {watchdog({{"exit_code", -5}})}, "exit_code_unavailable", "watchdog",
       [](const lc::PreviousExit& v) { EXPECT_FALSE(v.exit_code); }},
      {"watchdog antivirus", clean, {watchdog({{"exit_code", 1}, {"antivirus", {{"threat", "Trojan.X"}}}})},
       "antivirus_quarantine", "watchdog", [](const lc::PreviousExit& v) { EXPECT_EQ(v.antivirus, "Trojan.X"); }},
      {"watchdog own classification", vanished, {watchdog({{"exit_code", 0}, {"classification", "own_words"}})},
       "own_words", "watchdog", {}},
      {"external requests aimed at the pid", vanished,
       {{{"event", "external_exit_request"}, {"session_id", "x"}, {"target_pid", 100}, {"source", "logout"}},
        {{"event", "external_exit_request"}, {"session_id", "x"}, {"target_pid", 101}, {"source", "other"}}},
       "vanished_without_exit_record", "no_record",
       [](const lc::PreviousExit& v) { EXPECT_EQ(v.external_exit_requests, std::vector<std::string>{"logout"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = lc::verdict_from_records("now", c.marker, c.records);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->classification, c.classification);
    EXPECT_EQ(v->source, c.source);
    if (c.more) c.more(*v);
  }
  // Nothing to judge: only the current session started.
  EXPECT_FALSE(lc::verdict_from_records("now", std::nullopt, {{{"event", "process_start"}, {"session_id", "now"}}}));
}

TEST_F(Records, JournalTailIsCutInsideALine) {
  // About 300,000 bytes: the read starts 256 KiB before the end, inside a line that is then dropped.
  std::string text;
  int n = 0;
  while (text.size() < 300000) {
    std::string line = json{{"event", "task_progress"}, {"session_id", "old"}, {"n", n++}, {"pad", std::string(90, 'p')}}.dump();
    text += line + (n % 3 == 0 ? "\r\n" : "\n");
  }
  text.resize(300000);  // the last line cut short as well
  text += "\nnot json\n";
  write_file(journal(), text);
  auto records = lc::read_journal_tail(journal());
  ASSERT_FALSE(records.empty());
  // Every record is a whole object; the first is the first line starting at or after byte 37,856.
  const std::size_t tail_start = text.size() - lc::kJournalTailBytes;
  const std::size_t next = text.find('\n', tail_start) + 1;
  const std::size_t end = text.find('\n', next);
  auto expected_first = json::parse(text.substr(next, end - next - (text[end - 1] == '\r' ? 1 : 0)));
  EXPECT_EQ(records.front(), expected_first);
  for (const auto& r : records) EXPECT_TRUE(r.is_object());
}

TEST_F(Records, PreviousExitWithoutLogsFolderHasNoVerdict) {
  lc::ProcessMarker m;
  m.session_id = "old";
  // The data root's place is taken by a file: no logs folder can be made.
  write_file(home.path() / ".velora", "a file");
  EXPECT_FALSE(lc::previous_exit("now", m));
  lc::append_event(json{{"event", "x"}});  // dropped without a word
  lc::write_marker(m);
}

TEST_F(Records, StartOfSessionJudgesTheLeftoverMarker) {
  {
    auto first = lc::LifecycleState::create();
    lc::start_session(*first, "1.6.7");
    first->task_started("in-flight");
  }
  auto second = lc::LifecycleState::create();
  auto snap = lc::start_session(*second, "1.6.8");
  auto verdict = lc::lifecycle_previous_exit();
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->classification, "vanished_without_exit_record");
  EXPECT_EQ(verdict->active_tasks, std::vector<std::string>{"in-flight"});
  EXPECT_EQ(lc::active_session_id(), snap.session_id);
  auto lines = journal_lines(journal());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2]["event"], "previous_session_verdict");
  EXPECT_EQ(lines[lines.size() - 2]["previous"]["session_id"], verdict->session_id);
  EXPECT_EQ(lines.back()["event"], "process_start");
  EXPECT_EQ(lines.back()["version"], "1.6.8");
  EXPECT_EQ(lc::read_marker()->version, "1.6.8");
  EXPECT_TRUE(lc::read_marker()->active_tasks.empty());
}

TEST(TraceNote, CutsAndKeepsOneLine) {
  velora_testing::TempHome home;
  velora_tools::trace::test_hooks::reset();
  velora_lib::trace::trace_note("ui", std::string(1000, 'm'));
  velora_lib::trace::trace_note("ui\nforged", "first\r\n12:00:00.000 pid=1 [main] -- app: forged");
  const auto log = read_file(home.data_root() / "logs" / "native-trace.log");
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_NE(lines[0].find("-- ui: " + std::string(400, 'm')), std::string::npos);
  EXPECT_EQ(lines[0].find(std::string(401, 'm')), std::string::npos);
  EXPECT_NE(lines[1].find("-- ui forged: first  12:00:00.000"), std::string::npos) << lines[1];
}

}  // namespace
