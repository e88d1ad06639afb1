// The worker's side: requests read from the channel one at a time, each answered as the program
// would answer it in its own process, with the worker's memory after the call. Whatever makes the
// worker run out of memory ends it with kExitOutOfMemory, so the program can tell that end from a
// crash: an allocation that fails, and a fatal signal while the address space stands at its limit.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reader_worker/channel.hpp"
#include "reader_worker/status.hpp"
#include "velora_base/process_locale.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/child_process.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/filesystem.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/trace.hpp"
#include "velora_tools/vision.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::reader_worker {

namespace {

using json = nlohmann::ordered_json;
constexpr int kChannel = child_process::kLastingChannel;

constexpr std::uint64_t kTrimAbove = 256ull * 1024 * 1024;

std::atomic<bool> g_in_worker{false};
// The kind of reply the request at hand expects, for an answer given from outside its code path.
std::atomic<const char*> g_failure_kind{"response"};
std::uint64_t g_limit = 0;  // the address-space limit, in bytes (0: none)

[[noreturn]] void out_of_memory() { ::_exit(channel::kExitOutOfMemory); }

// A fatal signal: the end of memory when the address space stands at its limit (a library that
// aborts when an allocation fails, a stack that could not grow), a crash otherwise.
void on_fatal(int sig) {
  if (g_limit != 0 && status::near_limit(g_limit)) ::_exit(channel::kExitOutOfMemory);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void set_up_process() {
  velora_base::process_locale::set_up();
  // A thread's own allocation arena reserves 64 MiB of address space: counted against the limit
  // without being used.
  ::mallopt(M_ARENA_MAX, 2);
  std::set_new_handler(out_of_memory);
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) g_limit = limit.rlim_cur;
  static char alternate[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternate;
  stack.ss_size = sizeof alternate;
  ::sigaltstack(&stack, nullptr);
  struct sigaction fatal {};
  fatal.sa_handler = on_fatal;
  fatal.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&fatal.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::sigaction(sig, &fatal, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::int64_t cpu_now() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
std::int64_t g_call_started = 0;  // the processor time of this thread when the call at hand came

std::uint64_t g_resident = 0;  // after the last reply

std::shared_ptr<const workspace::HeldFolders> g_held;  // the folders the call at hand came with

json with_memory(json header) {
  header["cpu_ns"] = cpu_now() - g_call_started;
  const auto now = status::read_self();
  g_resident = now.rss;
  header["peak"] = now.peak;
  header["size"] = now.size;
  header["hwm"] = now.hwm;
  header["rss"] = now.rss;
  return header;
}

bool reply(const json& header, std::string_view body = {}) {
  return channel::write_message(kChannel, with_memory(header).dump(-1, ' ', false, json::error_handler_t::replace),
                                body);
}

// One tool call, with the pre-check repeated here so the call acts through folders it holds.
bool run_tool(const json& message, const ServeOptions& options) {
  g_failure_kind = "response";
  auto request = dispatch::ToolRequest::from_json(nlohmann::json(message.value("request", json())));
  if (!request) return reply({{"kind", "rejected"}, {"error", request.error()}});
  if (options.before_call) {
    if (auto refused = options.before_call(request->name)) {
      return reply({{"kind", "response"}, {"ok", false}, {"error", *refused}, {"data", false}});
    }
  }
  std::optional<std::expected<dispatch::ToolResponse, std::string>> answer;
  if (auto stop = dispatch::precheck(*request, nullptr)) {
    answer = std::move(*stop);
  } else {
    answer = dispatch::dispatch(request->name, request->args, nullptr);
  }
  if (!answer) return reply({{"kind", "unknown"}});
  if (!*answer) return reply({{"kind", "rejected"}, {"error", answer->error()}});
  const dispatch::ToolResponse& response = **answer;
  json header = {{"kind", "response"}, {"ok", response.ok}, {"data", response.data_text || response.data}};
  if (response.error) header["error"] = *response.error;
  if (!response.artifacts.empty()) header["artifacts"] = response.artifacts;
  if (response.data_text) return reply(header, response.data_text->text());
  if (response.data) return reply(header, response.data->dump(-1, ' ', false, json::error_handler_t::replace));
  return reply(header);
}

// The folders the program's call holds, when it came with some: the worker's reads for it go
// beneath them. They are the first descriptors of the message, one for each name; the rest (an
// operation's files) stay in `fds`. The folders' descriptors are theirs from here on.
std::shared_ptr<const workspace::HeldFolders> held_folders(const json& message, std::vector<int>& fds) {
  std::vector<std::filesystem::path> real;
  const auto it = message.find("held");
  if (it != message.end() && it->is_array()) {
    for (const auto& p : *it) real.emplace_back(args::unescape_path(p.is_string() ? p.get<std::string>() : std::string()));
  }
  if (it == message.end()) return nullptr;
  const std::size_t folders = std::min(real.size(), fds.size());
  if (real.empty()) return nullptr;
  std::vector<int> theirs(fds.begin(), fds.begin() + static_cast<std::ptrdiff_t>(folders));
  fds.erase(fds.begin(), fds.begin() + static_cast<std::ptrdiff_t>(folders));
  // Fewer descriptors than names: adopt_folders refuses them all.
  return workspace::adopt_folders(std::move(real), std::move(theirs));
}

// The path comes as the message's body: its bytes as they are, valid UTF-8 or not.
bool run_find(const json& message, const std::string& path, const ServeOptions& options) {
  g_failure_kind = "failure";
  workspace::ConfinedScope confined(g_held);
  if (options.before_call) {
    if (auto refused = options.before_call("search_files")) return reply({{"kind", "failure"}, {"error", *refused}});
  }
  auto found = filesystem::find_in_document(std::filesystem::path(path), message.value("needle", ""));
  if (!found) return reply({{"kind", "absent"}});
  return reply({{"kind", "found"}}, *found);
}

bool run_image(const json& message, const ServeOptions& options) {
  g_failure_kind = "failure";
  workspace::ConfinedScope confined(g_held);
  if (options.before_call) {
    if (auto refused = options.before_call("look_at_image")) return reply({{"kind", "failure"}, {"error", *refused}});
  }
  auto prepared = vision::prepare_file_image(nlohmann::json(message.value("args", json::object())));
  if (!prepared) return reply({{"kind", "failure"}, {"error", prepared.error()}});
  json header = {{"kind", "image"},
                 {"mime", prepared->encoded.mime},
                 {"width", prepared->encoded.width},
                 {"height", prepared->encoded.height},
                 {"original_width", prepared->original_width},
                 {"original_height", prepared->original_height},
                 {"region", prepared->region},
                 {"rotate", prepared->rotate},
                 {"text_mode", prepared->text_mode},
                 {"shown", prepared->shown}};
  return reply(header, prepared->encoded.bytes);
}

// A tool's worker part: what the tool hands over of a file it changes or opened itself
// (dispatch::worker_part). The descriptors after the folders' are the part's.
bool run_work(const json& message, std::string& body, std::vector<int>& fds, const ServeOptions& options) {
  g_failure_kind = "failure";
  workspace::ConfinedScope confined(g_held);
  dispatch::WorkInput input{nlohmann::json(message.value("args", json::object())), std::move(body), std::exchange(fds, {})};
  struct Close {
    std::vector<int>& fds;
    ~Close() {
      for (const int fd : fds) ::close(fd);
    }
  } close{input.fds};
  const std::string tool = message.value("tool", "");
  const dispatch::WorkerPart* part = dispatch::worker_part(tool);
  if (!part) return reply({{"kind", "unknown"}});
  if (options.before_call) {
    if (auto refused = options.before_call(tool)) return reply({{"kind", "failure"}, {"error", *refused}});
  }
  std::expected<dispatch::WorkOutput, std::string> answer;
  // No exception may end the worker as if the file had crashed it: it is the part's error text.
  try {
    answer = (*part)(input);
  } catch (const std::exception& e) {
    answer = std::unexpected(std::string(e.what()));
  } catch (...) {
    answer = std::unexpected(std::string("внутренняя ошибка"));
  }
  if (!answer) return reply({{"kind", "failure"}, {"error", answer.error()}});
  return reply({{"kind", "worked"}, {"answer", json(answer->answer)}}, answer->body);
}

}  // namespace

bool in_worker() { return g_in_worker.load(std::memory_order_relaxed); }

namespace test_hooks {
void set_in_process(bool on) { g_in_worker = on; }
}  // namespace test_hooks

void fail_call(const std::string& text) {
  if (!in_worker()) return;
  const std::string_view kind = g_failure_kind.load();
  json header = {{"kind", std::string(kind)}, {"error", text}, {"retire", true}};
  if (kind == "response") {
    header["ok"] = false;
    header["data"] = false;
  }
  (void)reply(header);
  std::_Exit(0);
}

int serve(const ServeOptions& options) {
  g_in_worker = true;
  set_up_process();
  if (::fcntl(kChannel, F_GETFD) < 0) return 2;
  ::fcntl(kChannel, F_SETFD, FD_CLOEXEC);
  if (!reply({{"kind", "ready"}})) return 0;
  for (;;) {
    json message;
    std::string body;
    std::vector<int> fds;
    // (No deadline here: the program ends a worker that takes too long.)
    const auto read = channel::read_message(kChannel, message, body, Clock::time_point::max(), nullptr, &fds);
    if (read != channel::Read::ok) return 0;
    g_held = held_folders(message, fds);
    // A guarded call's folders that do not come through whole: it reads nothing by name instead.
    const bool refused_folders = message.contains("held") && !g_held;
    if (auto label = message.value("label", std::string()); !label.empty()) trace::set_thread_label(std::move(label));
    const std::string op = message.value("op", "");
    bool sent = false;
    g_call_started = cpu_now();
    if (refused_folders) sent = reply({{"kind", "failure"}, {"error", "внутренняя ошибка"}});
    else if (op == "tool") sent = run_tool(message, options);
    else if (op == "find") sent = run_find(message, body, options);
    else if (op == "image") sent = run_image(message, options);
    else if (op == "work") sent = run_work(message, body, fds, options);
    else sent = reply({{"kind", "unknown"}});
    g_held.reset();
    for (const int fd : fds) ::close(fd);
    if (!sent) return 0;
    // What a large call freed goes back to the system, so an idle worker holds little; a small
    // call's memory stays for the next one, which would otherwise fault its pages in again.
    if (g_resident > kTrimAbove) ::malloc_trim(0);
  }
}

}  // namespace velora_tools::reader_worker
