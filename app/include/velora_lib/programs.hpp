#pragma once
// Outside programs of the conversion tools: the catalogue of installable programs, the lookup of a
// program by name (cached for the life of the process), the installer over apt, and the one
// supervised runner every conversion engine goes through.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_lib/convert_file.hpp"
#include "velora_tools/cancel.hpp"

namespace velora_lib::programs {

using json = nlohmann::json;
namespace fs = std::filesystem;
using velora_tools::cancel::CancelGuardPtr;

struct Program {
  std::string_view id;
  std::string_view title;
  std::string_view binary;
  // The Debian packages that provide it.
  std::vector<std::string_view> packages;
  std::string_view page;
  bool admin;
};

const std::vector<Program>& catalogue();
const Program* program(std::string_view id);

// The executable of a program, or nothing. Never starts a process.
std::optional<std::string> locate(std::string_view name);
// The candidate paths of a name, in search order.
std::vector<fs::path> candidates(std::string_view key);
// Drops a name from the cache, so the next lookup searches afresh.
void forget(std::string_view name);

// A run that ended on its own.
struct Finished {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> code;  // absent when a signal ended it
  std::optional<int> signal;  // the signal that ended it
  std::string tail(std::size_t limit) const;
};

// How a run's memory is held to the engines' limit (engine_address_space): not at all, as the
// address space of each of its processes, or (Group) as the resident memory of its whole process
// group summed at each poll, for programs that reserve far more address space than they use and
// cannot start under its limit (a browser's engine, Calibre's drawing of a PDF through one).
enum class Memory { Unbounded, Engine, Group };

std::expected<Finished, std::string> run_with_env(const std::string& program, const std::vector<std::string>& args,
                                                  const std::vector<std::pair<std::string, std::string>>& env,
                                                  std::chrono::duration<double> limit, const CancelGuardPtr& guard,
                                                  const std::function<bool()>& keep_going,
                                                  Memory memory = Memory::Unbounded);

// The address space every conversion engine runs in: 4 GiB and a quarter GiB more for each
// processor this program may use (an encoder keeps a frame in work for each of its threads), never
// more than half the machine's memory.
std::uint64_t engine_address_space();

// The message of an engine a signal ended: the kernel's or its own end when memory ran out.
std::string killed_by_signal_text(convert_file::Engine engine, int signal);

// What the conversion running on this thread reads and makes: an engine's failure is told by the
// file it could not take, never in the engine's own lines (those go to the trace log).
class EngineJob {
 public:
  EngineJob(std::vector<fs::path> inputs, std::string target);
  ~EngineJob();
  EngineJob(const EngineJob&) = delete;
  EngineJob& operator=(const EngineJob&) = delete;
};

// The sentence an engine that failed (ended with `code`, having written `output`) is told in: that it
// could not read the file, with the likely cause, where its output says so; otherwise that it could
// not make the target of it.
std::string engine_failure_text(convert_file::Engine engine, std::string_view output, std::optional<int> code);

// `keep_going`, when given, is asked about once a second while the engine runs; false stops it.
// `temp`, when given, is the engine's temporary folder (TMPDIR): one inside the call's work folder,
// so that what an engine unpacks or spills there is measured with its output and goes with it.
std::expected<Finished, std::string> run_engine(convert_file::Engine engine, const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::duration<double> limit, const CancelGuardPtr& guard,
                                                const std::function<bool()>& keep_going = {},
                                                const std::optional<fs::path>& temp = std::nullopt);

// The memory rule an engine runs under.
Memory engine_memory(convert_file::Engine engine);

// The message of an engine whose processes held more than `limit` bytes of memory together.
std::string over_memory_text(std::string_view who, std::uint64_t limit);

// The message of a run stopped at its time limit.
std::string timed_out_text(const std::string& program, std::chrono::duration<double> limit);

// The `install_program` tool.
std::expected<json, std::string> install_program(const json& args, const CancelGuardPtr& guard);

namespace testing {
// Replaces the fixed folders searched after PATH (nothing: the built-in list) and empties the
// cache, so a test decides which programs exist.
void set_fixed_folders(std::optional<std::vector<fs::path>> folders);
// Replaces "are we root" for the installer (nothing: the real answer).
void set_root(std::optional<bool> root);
// Replaces the installer's 1200-second wait (nothing: the real one).
void set_install_limit(std::optional<double> seconds);
// Replaces the engines' address-space limit (nothing: the real one).
void set_engine_address_space(std::optional<std::uint64_t> bytes);
}  // namespace testing

}  // namespace velora_lib::programs
