// The command runner: one shell command line through `sh -c`, as the leader of its own process
// group, with a cleaned PATH, no standard input, a time limit and cancellation that kills the group.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/core_text.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/child_process.hpp"
#include "velora_tools/command_line.hpp"
#include "velora_tools/system.hpp"

namespace velora_tools::system {

using json = nlohmann::json;

namespace {

constexpr std::int64_t kDefaultTimeout = 120;
constexpr std::int64_t kMaxTimeout = 1800;
constexpr auto kPollPeriod = std::chrono::milliseconds(100);
constexpr auto kStreamWait = std::chrono::milliseconds(500);
constexpr std::size_t kResultChars = 50'000;
constexpr std::size_t kTimeoutChars = 2'000;

}  // namespace

std::int64_t command_time_limit(const json& args) {
  if (!args.is_object()) return kDefaultTimeout;
  auto it = args.find("timeout_seconds");
  if (it == args.end()) return kDefaultTimeout;
  std::int64_t v;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    v = u > static_cast<std::uint64_t>(kMaxTimeout) ? kMaxTimeout : static_cast<std::int64_t>(u);
  } else if (it->is_number_integer()) {
    v = it->get<std::int64_t>();
    if (v < 0) return kDefaultTimeout;
  } else {
    return kDefaultTimeout;
  }
  return std::clamp<std::int64_t>(v, 1, kMaxTimeout);
}

namespace {

std::string removal_note(const std::vector<std::string>& marks) {
  std::string joined;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (i) joined += ", ";
    joined += marks[i];
  }
  return fmt::format(
      "Перед запуском из команды убрано: {}. У run_command нет клавиатуры — пейджер или пауза ждали бы нажатия до "
      "таймаута. Вывод и так приходит целиком (до 50 000 символов), не добавляй их в команды.",
      joined);
}

std::string input_hint(const std::string& marker) {
  return fmt::format(
      "Похоже, команда ждала ввода с клавиатуры ({}): у run_command нет ни клавиатуры, ни окна, и такая команда "
      "висит до таймаута. Интерактивные команды не запускай — значения передавай аргументами (choice /T 1 /D Y, "
      "параметры вместо Read-Host, -Confirm:$false), а длинный вывод не листай через more: он и так приходит "
      "целиком. ",
      marker);
}

std::string timeout_text(const std::string& hint, std::int64_t limit, const std::string& out, const std::string& err) {
  return fmt::format(
      "{}Команда не завершилась за {} с и была остановлена. Долгоживущие процессы (сервер, watch, REPL) не запускай "
      "на переднем плане: на Windows — `start \"\" /b <команда>`, на macOS и Linux — `<команда> &`, а состояние "
      "проверяй отдельной короткой командой. Установку программ и конвертацию в фон не уводи: install_program и "
      "convert_file сами ждут сколько нужно, а зависшую программу повтор не оживит. Если команда просто долгая, "
      "повтори её с timeout_seconds (до {}).{}{}",
      hint, limit, kMaxTimeout, out.empty() ? std::string() : " stdout: " + out,
      err.empty() ? std::string() : " stderr: " + err);
}

}  // namespace

struct PipeReader::Shared {
  std::mutex mutex;
  std::condition_variable ended;
  std::string buffer;
  std::atomic<bool> done{false};
  std::size_t store_limit = kDefaultStoreLimit;
  child_process::Keep keep = child_process::Keep::Head;
};

PipeReader PipeReader::spawn(int fd, std::size_t store_limit, child_process::Keep keep) {
  PipeReader reader;
  reader.shared_ = std::make_shared<Shared>();
  reader.shared_->store_limit = store_limit;
  reader.shared_->keep = keep;
  if (fd < 0) {
    reader.shared_->done = true;
    return reader;
  }
  auto shared = reader.shared_;
  try {
    std::thread([shared, fd] {
      // 64 KiB reads (one full pipe buffer) keep a fast writer from waiting on us.
      std::vector<char> chunk(64 * 1024);
      bool full = false;
      for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Keep draining so the child never blocks on a full pipe, but store only up to the limit.
        if (full) continue;
        std::lock_guard lock(shared->mutex);
        if (shared->keep == child_process::Keep::Tail) {
          // The end is what matters here: drop the oldest bytes, in bulk so it stays linear.
          shared->buffer.append(chunk.data(), static_cast<std::size_t>(n));
          if (shared->buffer.size() > 2 * shared->store_limit) {
            shared->buffer.erase(0, shared->buffer.size() - shared->store_limit);
          }
          continue;
        }
        std::size_t room = shared->store_limit - shared->buffer.size();
        shared->buffer.append(chunk.data(), std::min(room, static_cast<std::size_t>(n)));
        full = shared->buffer.size() >= shared->store_limit;
      }
      ::close(fd);
      {
        std::lock_guard lock(shared->mutex);
        shared->done = true;
      }
      shared->ended.notify_all();
    }).detach();
  } catch (...) {
    ::close(fd);
    shared->done = true;
  }
  return reader;
}

bool PipeReader::done() const { return !shared_ || shared_->done.load(); }

std::string PipeReader::take(std::chrono::milliseconds limit) const {
  if (!shared_) return {};
  std::string copy;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->ended.wait_for(lock, limit, [&] { return shared_->done.load(); });
    copy = shared_->buffer;
  }
  std::string_view kept = copy;
  if (shared_->keep == child_process::Keep::Tail && kept.size() > shared_->store_limit) {
    kept.remove_prefix(kept.size() - shared_->store_limit);
    while (!kept.empty() && (static_cast<unsigned char>(kept.front()) & 0xC0) == 0x80) kept.remove_prefix(1);
  }
  return core_text::lossy_utf8(kept);
}

std::string truncate(std::string_view text, std::size_t max_chars) {
  if (core_text::char_count(text) <= max_chars) return std::string(text);
  return fmt::format("{}…[truncated]", text.substr(0, core_text::byte_prefix(text, max_chars)));
}

std::expected<json, std::string> run_command(const json& args, const cancel::CancelGuardPtr& guard) {
  auto command = args::string_arg(args, "command");
  if (!command) return std::unexpected(command.error());
  if (auto refusal = refuse_catastrophic(*command)) return std::unexpected(*refusal);
  if (auto refusal = backup::refuse_store_command(*command)) return std::unexpected(*refusal);
  // The working folder is part of every relative word: "rm -rf *" run in the store, or in a folder
  // holding it, is aimed at the store.
  if (auto it = args.find("cwd"); it != args.end() && it->is_string() && !it->get<std::string>().empty()) {
    const std::string in_cwd = "cd " + it->get<std::string>() + " && " + *command;
    if (auto refusal = refuse_catastrophic(in_cwd)) return std::unexpected(*refusal);
    if (auto refusal = backup::refuse_store_command(in_cwd)) return std::unexpected(*refusal);
  }
  std::int64_t limit = command_time_limit(args);
  CleanedCommand cleaned = clean_up(*command);

  std::optional<std::string> cwd;
  if (args.is_object()) {
    auto it = args.find("cwd");
    if (it != args.end() && it->is_string()) cwd = it->get<std::string>();
  }
  child_process::Command child{.program = "sh", .args = {"-c", cleaned.command}, .cwd = cwd};
  child_process::Watch watch{.limit = std::chrono::seconds(limit), .guard = guard, .poll = kPollPeriod,
                             .drain = kStreamWait};
  auto ran = child_process::run(child, watch);
  if (!ran) return std::unexpected(ran.error());
  switch (ran->end) {
    case child_process::End::Cancelled:
    case child_process::End::Abandoned:
      return std::unexpected(std::string(kStopText));
    case child_process::End::WaitFailed:
      return std::unexpected(ran->error);
    case child_process::End::TimedOut: {
      auto marker = interactive_marker(cleaned.command);
      return std::unexpected(timeout_text(marker ? input_hint(*marker) : std::string(), limit,
                                          truncate(ran->out, kTimeoutChars), truncate(ran->err, kTimeoutChars)));
    }
    case child_process::End::Exited:
      break;
  }
  const std::string& so = ran->out;
  const std::string& se = ran->err;
  const int status = ran->status;
  json result = json::object();
  bool exited = WIFEXITED(status);
  result["exit_code"] = exited ? json(WEXITSTATUS(status)) : json(nullptr);
  result["stdout"] = truncate(so, kResultChars);
  result["stderr"] = truncate(se, kResultChars);
  result["success"] = exited && WEXITSTATUS(status) == 0;
  if (!cleaned.marks.empty()) result["note"] = removal_note(cleaned.marks);
  return result;
}

}  // namespace velora_tools::system
