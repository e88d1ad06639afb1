#pragma once
// Files from outside are read in a worker process, never in the program itself: a PDF, a workbook,
// a CSV file, a Word document or a picture that a hostile hand made to take gigabytes (or to run
// for ever) can take only the worker, which runs under an address-space limit and a time limit.
// A worker that reaches either is ended and the call is answered with a sentence that names the
// file and says why; an ordinary file is answered exactly as the tool answers in the program.
//
// A worker is a program of its own (velora-reader beside the program, or velora-tool serving
// itself) started once and kept: a call costs a message over a socket each way. A worker that
// reached a limit, crashed or was stopped is not used again, and another is started off the
// call's path. Calls at the same time take a worker each; a few wait idle between calls, and one
// that was stopped or ended from outside meanwhile is never lent. A worker ended by someone else
// during a call says nothing of the file: the call is made once more on a fresh worker. A call's
// limit runs from the moment a worker takes it; one that finds no worker free within the waiting
// bound is told the reading is busy.
//
// The worker repeats the call's pre-check with the request's own folder guard, so everything it
// opens goes through folders it holds itself. It writes the same trace lines as the program would
// (the trace log is the same file) and runs under the same locale.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/cancel.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/vision.hpp"

namespace velora_tools::reader_worker {

using Clock = std::chrono::steady_clock;

// The address space of one worker: an ordinary large file (a 900-page PDF, a sheet of a million
// rows, the largest CSV the tools take) reads well within it, and no process the program starts
// passes 1.25 GiB.
inline constexpr std::uint64_t kAddressSpace = 1152ull * 1024 * 1024;
// How long one call may read: a PDF or a picture, and a workbook, a CSV file or a Word document.
inline constexpr std::chrono::seconds kDocumentTime{25};
inline constexpr std::chrono::seconds kSheetTime{50};
// How long a call waits for a worker to come free when every one is reading for other calls,
// before it answers that the reading is busy: longer than any call's limit, so a call queued
// behind calls that take their whole time still reads. Its own limit runs from the moment a
// worker takes it.
inline constexpr std::chrono::seconds kWaitForWorker{60};
// Workers at the same time, and how many wait idle between calls.
inline constexpr unsigned kMaxWorkers = 4;
inline constexpr unsigned kIdleWorkers = 2;

// The name of the worker program beside the running one.
inline constexpr const char* kProgram = "velora-reader";

// Whether the call is one a worker answers: the tools that only read files from outside (PDF text,
// workbooks and CSV files, Word documents). Tools that change files stay in the program, which
// holds the backup store.
bool takes(const dispatch::ToolRequest& request);

// What dispatch::dispatch answers for the request (after the pre-check), the readers' calls
// answered by a worker: nothing for a name the dispatcher does not know, an error text to reject
// the call with, or the response.
std::optional<std::expected<dispatch::ToolResponse, std::string>> dispatch(const dispatch::ToolRequest& request,
                                                                          const cancel::CancelGuardPtr& guard);

// filesystem::find_in_document of one document (a PDF, a workbook, a Word document) done by a
// worker: the snippet when the text holds the lowered needle.
struct DocumentMatch {
  std::optional<std::string> snippet;
  // The sentence when the document was not read, and why: `heavy`, it took its worker past a limit
  // or crashed it; `out_of_time`, the deadline came first (while it was read or waited for a
  // worker); `unavailable`, no worker could start (the sentence says why, naming no file);
  // `outside`, its worker was ended or stopped by someone else, twice.
  std::optional<std::string> refused;
  enum class Unread { heavy, out_of_time, unavailable, outside };
  Unread why = Unread::heavy;
};
// The worker reads for at most `time` from the moment it takes the document, and nothing goes on
// past `deadline` (the wait for a free worker included).
DocumentMatch find_in_document(const std::filesystem::path& path, std::string_view needle_lower,
                               Clock::time_point deadline, Clock::duration time = Clock::duration::max());

// The worker's part of a tool that changes a file from outside (its row's dispatch::worker_part),
// done by a worker under the limits and through the folders the call holds, as the tool's own
// reading would be: the part's answer or its error text, or the sentence naming `files` of a worker
// that reached a limit (`time` counting, as for every call) or crashed, was ended from outside (the
// part is not made again), or of no worker free in time, or the stop's text. Inside a worker, the
// part runs in the process itself.
std::expected<nlohmann::json, std::string> work(std::string_view tool, const nlohmann::json& args,
                                                std::chrono::milliseconds time, const cancel::CancelGuard* guard,
                                                const std::vector<std::string>& files);
// The same with bytes and descriptors for the part (they stay the caller's; at most a few dozen),
// and its bytes back. `with_folders`: the folders the calling thread acts in go along (a part that
// reads a descriptor it was given needs none). `only_reads`: the part changes nothing, so a worker
// ended from outside under it is followed by one more try on a fresh worker, as for a reader's call.
struct WorkCall {
  nlohmann::json args = nlohmann::json::object();
  std::string body;
  std::vector<int> fds;
  bool with_folders = true;
  bool only_reads = false;
};
std::expected<dispatch::WorkOutput, std::string> work(std::string_view tool, const WorkCall& call,
                                                      std::chrono::milliseconds time, const cancel::CancelGuard* guard,
                                                      const std::vector<std::string>& files);

// vision::prepare_file_image of look_at_image's arguments done by a worker.
std::expected<vision::PreparedImage, std::string> prepare_image(const nlohmann::json& args,
                                                                const cancel::CancelGuard* guard);

// Starts a worker ahead, on a thread of its own, so the first call finds one waiting.
void prestart();

// ---- the worker's side ----

// True inside a worker: its calls read in the process itself.
bool in_worker();

struct ServeOptions {
  // Asked before each tool call with the tool's name: a text refuses the call with it (a library
  // the call needs that cannot be loaded).
  std::function<std::optional<std::string>(std::string_view tool)> before_call;
};

// The body of a worker program: answers the requests on its channel descriptor until it closes.
int serve(const ServeOptions& options = {});

// Inside a worker: answers the call at hand with `text` and ends the worker (a library that failed
// to load in the middle of a call). Outside one: returns.
void fail_call(const std::string& text);

// The program a worker runs as: velora-tool serves itself, with this argument.
inline constexpr const char* kServeArgument = "--serve-reader";
// Makes this program its own worker (velora-tool): workers run it with kServeArgument.
void serve_from_self();
// A light program that answers one call (velora-tool) starts its worker as a copy of itself made
// by fork, while it has no thread but its first and little memory: cheaper than starting a
// program. The copy serves the calls as `serve` does; here it waits for the call among the idle
// workers. Nothing happens inside a worker or when the copy cannot be made.
void fork_worker(const ServeOptions& options = {});

// ---- texts ----

// "Файл {} слишком тяжёл для чтения: …" for a worker that reached its memory or time limit, and
// the one for a worker that crashed.
std::string too_much_memory_text(const std::vector<std::string>& files, std::uint64_t limit_bytes);
std::string too_long_text(const std::vector<std::string>& files, std::chrono::seconds limit);
// `status`: the worker's wait status.
std::string crashed_text(const std::vector<std::string>& files, int status);
// For a worker that someone else ended or stopped (`how`: the signal, or that it was held
// stopped): the file is not at fault.
std::string stopped_outside_text(const std::vector<std::string>& files, const std::string& how);
// For a call that found no worker free within the waiting bound (`waited`).
std::string busy_text(const std::vector<std::string>& files, std::chrono::seconds waited);

namespace test_hooks {
// Another worker program (a path; "" for the usual one).
void set_program(std::filesystem::path path);
// Other limits for the workers started from now on (none: the usual ones).
void set_limits(std::optional<std::uint64_t> address_space, std::optional<std::chrono::milliseconds> time);
// Another bound on the wait for a free worker (none: kWaitForWorker).
void set_wait(std::optional<std::chrono::milliseconds> wait);
// The last call a worker answered: the worker's peak address space and resident memory after it, in
// bytes, and the processor time the call took there.
struct LastCall {
  std::uint64_t address_space = 0;
  std::uint64_t resident = 0;
  std::chrono::nanoseconds cpu{0};
};
LastCall last_call();
// Workers started so far, idle now, and the pid of an idle one (or -1).
unsigned started();
unsigned idle();
pid_t idle_pid();
// The workers lent to calls now.
std::vector<pid_t> lent_pids();
// Ends the idle workers, and those being started to wait idle once they are there.
void drop_idle();
// True: every call reads in this process, as a worker does (to measure the worker against).
void set_in_process(bool on);
}  // namespace test_hooks

}  // namespace velora_tools::reader_worker
