#pragma once
// The one supervised runner of child processes: started directly (no shell unless the caller asks
// for one by name), as the leader of a new process group, standard input from /dev/null, its two
// output streams drained concurrently, polled until it ends, and killed with its whole group at the
// time limit, on cancellation of the tool call, or when the caller stops waiting. Every tool that
// starts an outside program goes through it, so a stopped task never leaves a program behind.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velora_tools/cancel.hpp"

namespace velora_tools::child_process {

// Which part of a stream that outgrows its limit is kept. Results are read from the head; error
// messages quote the end of standard error, where a program says why it failed.
enum class Keep { Head, Tail };

struct Capture {
  bool enabled = true;  // false: the stream goes to /dev/null
  std::size_t limit = 4u * 1024 * 1024;
  Keep keep = Keep::Head;
};

struct Command {
  // A path, or a bare name looked up in PATH (the child's PATH).
  std::string program;
  std::vector<std::string> args;  // after argv[0]
  std::optional<std::string> cwd;
  // Set on top of our own environment, after PATH was replaced by path_env::fresh_path.
  std::vector<std::pair<std::string, std::string>> env;
  Capture out;
  Capture err;
  // The child is killed when this program ends, however it ends (a kill included): for engines
  // whose work has no meaning without the program that waits for it.
  bool ends_with_program = false;
  // The child's address space is held to this many bytes (soft and hard limit alike): a program
  // that a hostile file makes allocate without end fails its allocation instead of taking the
  // machine's memory.
  std::optional<std::uint64_t> address_space;
};

struct Watch {
  std::chrono::steady_clock::duration limit = std::chrono::seconds(120);
  cancel::CancelGuardPtr guard;  // may be empty
  // Asked about once a second; false stops the child.
  std::function<bool()> keep_going;
  std::chrono::milliseconds poll = std::chrono::milliseconds(50);
  // How long output is still read after the child ended: a grandchild may hold the pipes open.
  std::chrono::milliseconds drain = std::chrono::milliseconds(500);
  // The resident memory of the child's whole process group (group_resident), at each poll, is held to this
  // many bytes: past it the group is stopped (End::Abandoned, `resident_exceeded`). For programs
  // that reserve far more address space than they use and cannot start under its limit (a
  // browser's engine), and that run as many processes.
  std::optional<std::uint64_t> resident_limit;
};

enum class End {
  Exited,       // ended on its own (normally or by a signal)
  Cancelled,    // the tool call was cancelled, before or during the run
  TimedOut,     // the limit passed
  Abandoned,    // keep_going answered false
  WaitFailed,   // asking for the child's state failed (`error` holds the system's text)
};

struct Result {
  End end = End::Exited;
  int status = 0;         // the raw wait status when Exited
  std::string out, err;   // what was kept, as UTF-8 with replacement characters
  std::string error;      // WaitFailed: the system's text
  pid_t pid = -1;
  // The group was stopped past Watch::resident_limit, holding `resident` bytes then.
  bool resident_exceeded = false;
  std::uint64_t resident = 0;

  // The exit code when the child exited normally; nothing when a signal ended it.
  std::optional<int> code() const;
  std::optional<int> signal() const;
};

// Starts and supervises the command. Fails (before any wait) with the system's text when the
// program cannot be started.
std::expected<Result, std::string> run(const Command& command, const Watch& watch);

// The descriptor a lasting child finds its channel on.
inline constexpr int kLastingChannel = 3;

// Starts the command as a child that lasts beyond this call (a worker answering requests), as the
// leader of a process group of its own, under its address-space limit and ended with the program
// when it asks so: `channel` is its descriptor kLastingChannel, standard input and output are
// /dev/null, and standard error is the program's own when `err.enabled`, /dev/null otherwise. The
// caller waits for it and ends it. Fails with the system's text when it cannot be started.
std::expected<pid_t, std::string> start_lasting(const Command& command, int channel);

// Runs `fork_child` on a thread that lives as long as the program and answers its result. The
// parent-death signal a child asks for fires when the *thread* that forked it ends, not the
// process: forked from a tool call's thread, which ends with the call, the child would be ended
// with the call.
pid_t fork_from_lasting_thread(const std::function<pid_t()>& fork_child);

// The resident memory of its own (anonymous and shared pages, not the program files mapped) of
// every process of the group together, in bytes.
std::uint64_t group_resident(pid_t group);

// The system's text for an errno value.
std::string errno_text(int err);

}  // namespace velora_tools::child_process
