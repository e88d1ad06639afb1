// The command runner: one shell command line through `sh -c`, as the leader of its own process
// group, with a cleaned PATH, no standard input, a time limit and cancellation that kills the group.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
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
#include "velora_tools/command_line.hpp"
#include "velora_tools/path_env.hpp"
#include "velora_tools/system.hpp"

extern char** environ;

namespace velora_tools::system {

using json = nlohmann::json;

namespace {

constexpr std::int64_t kDefaultTimeout = 120;
constexpr std::int64_t kMaxTimeout = 1800;
constexpr auto kPollPeriod = std::chrono::milliseconds(100);
constexpr auto kStreamWait = std::chrono::milliseconds(500);
constexpr std::size_t kResultChars = 50'000;
constexpr std::size_t kTimeoutChars = 2'000;

std::string errno_text(int err) { return std::system_category().message(err); }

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

// The environment of the child: ours, with PATH replaced by the cleaned one when it can be made.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  auto path = path_env::fresh_path();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (path && entry.starts_with("PATH=")) continue;
    env.emplace_back(entry);
  }
  if (path) env.push_back("PATH=" + *path);
  return env;
}

struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

std::expected<Spawned, std::string> spawn_shell(const std::string& command, const std::optional<std::string>& cwd) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(errno_text(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto env = child_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string sh = "sh", dash_c = "-c", cmd = command;
  char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "sh", &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(errno_text(rc));
  }
  return Spawned{pid, out_pipe[0], err_pipe[0]};
}

// One output stream of the child, read by the runner's own poll loop. The stream is drained to its
// end whatever its size, but only the first kDefaultStoreLimit bytes are kept.
struct Stream {
  int fd = -1;
  std::string buffer;

  ~Stream() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Reads what is there now; closes the stream at its end.
  void read_some(std::vector<char>& chunk) {
    for (;;) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        close();
        return;
      }
      std::size_t room = PipeReader::kDefaultStoreLimit - std::min(buffer.size(), PipeReader::kDefaultStoreLimit);
      buffer.append(chunk.data(), std::min(room, static_cast<std::size_t>(n)));
      if (static_cast<std::size_t>(n) < chunk.size()) return;
    }
  }
  std::string text() const { return core_text::lossy_utf8(buffer); }
};

// Waits, in one poll, for the child's exit (its pidfd), output on either stream, or `period`;
// reads whatever output is ready. Without a pidfd the exit is found by the caller's waitpid.
void poll_once(int pidfd, Stream& out, Stream& err, std::chrono::milliseconds period, std::vector<char>& chunk) {
  pollfd fds[3];
  Stream* streams[3] = {nullptr, nullptr, nullptr};
  nfds_t n = 0;
  if (pidfd >= 0) fds[n++] = pollfd{pidfd, POLLIN, 0};
  for (Stream* s : {&out, &err}) {
    if (s->fd < 0) continue;
    streams[n] = s;
    fds[n++] = pollfd{s->fd, POLLIN, 0};
  }
  // With no pidfd and both streams ended, the exit can only be learned by polling waitpid.
  if (pidfd < 0 && out.fd < 0 && err.fd < 0) period = std::min(period, std::chrono::milliseconds(1));
  int rc = ::poll(fds, n, static_cast<int>(period.count()));
  if (rc <= 0) return;
  for (nfds_t i = 0; i < n; ++i) {
    if (streams[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) streams[i]->read_some(chunk);
  }
}

// Reads both streams until they end or `limit` passes: a background grandchild may hold them open.
void drain(Stream& out, Stream& err, std::chrono::milliseconds limit, std::vector<char>& chunk) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.fd >= 0 || err.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    poll_once(-1, out, err, left, chunk);
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

struct PipeReader::Shared {
  std::mutex mutex;
  std::condition_variable ended;
  std::string buffer;
  std::atomic<bool> done{false};
  std::size_t store_limit = kDefaultStoreLimit;
};

PipeReader PipeReader::spawn(int fd, std::size_t store_limit) {
  PipeReader reader;
  reader.shared_ = std::make_shared<Shared>();
  reader.shared_->store_limit = store_limit;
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
  return core_text::lossy_utf8(copy);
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
  auto spawned = spawn_shell(cleaned.command, cwd);
  if (!spawned) return std::unexpected(spawned.error());
  pid_t pid = spawned->pid;

  if (guard && !guard->attach_child(pid)) {
    cancel::kill_tree(pid);
    reap(pid);
    ::close(spawned->out_fd);
    ::close(spawned->err_fd);
    return std::unexpected(std::string(kStopText));
  }
  Stream out{spawned->out_fd}, err{spawned->err_fd};
  for (Stream* st : {&out, &err}) ::fcntl(st->fd, F_SETFL, ::fcntl(st->fd, F_GETFL) | O_NONBLOCK);
  std::vector<char> chunk(64 * 1024);  // one full pipe buffer, so a fast writer never waits on us

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } pidfd_closer{pidfd};

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  int status = 0;
  for (;;) {
    if (guard && guard->is_cancelled()) {
      cancel::kill_tree(pid);
      reap(pid);
      guard->detach_child();
      return std::unexpected(std::string(kStopText));
    }
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      cancel::kill_tree(pid);
      if (guard) guard->detach_child();
      return std::unexpected(errno_text(e));
    }
    if (r == pid) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      cancel::kill_tree(pid);
      reap(pid);
      if (guard) guard->detach_child();
      drain(out, err, kStreamWait, chunk);
      std::string so = truncate(out.text(), kTimeoutChars);
      std::string se = truncate(err.text(), kTimeoutChars);
      auto marker = interactive_marker(cleaned.command);
      return std::unexpected(timeout_text(marker ? input_hint(*marker) : std::string(), limit, so, se));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    poll_once(pidfd, out, err, std::min(kPollPeriod, std::max(left, std::chrono::milliseconds(1))), chunk);
  }

  if (guard) {
    guard->detach_child();
    if (guard->is_cancelled()) return std::unexpected(std::string(kStopText));
  }
  drain(out, err, kStreamWait, chunk);
  std::string so = out.text();
  std::string se = err.text();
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
