// The supervised child-process runner shared by every tool that starts an outside program.
//
// Output is read by the runner's own poll loop (no reader threads): one poll waits for the child's
// exit (through a pidfd), output on either stream, or the poll period, so a chatty child never
// blocks on a full pipe and a finished one is noticed at once.

#include "velora_tools/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <string_view>
#include <system_error>

#include "runtime/core_text.hpp"
#include "runtime/proc_stat.hpp"
#include "velora_tools/path_env.hpp"

extern char** environ;

namespace velora_tools::child_process {

std::string errno_text(int err) { return std::system_category().message(err); }

std::optional<int> Result::code() const {
  if (end != End::Exited || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

std::optional<int> Result::signal() const {
  if (end != End::Exited || !WIFSIGNALED(status)) return std::nullopt;
  return WTERMSIG(status);
}

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  // A PATH the caller gives is the child's PATH; ours is only the default.
  bool caller_path = std::any_of(extra.begin(), extra.end(), [](const auto& e) { return e.first == "PATH"; });
  auto path = caller_path ? std::nullopt : path_env::fresh_path();
  auto overridden = [&](std::string_view entry) {
    if (path && entry.starts_with("PATH=")) return true;
    for (const auto& [name, value] : extra) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
    }
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!overridden(entry)) env.emplace_back(entry);
  }
  if (path) env.push_back("PATH=" + *path);
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// The value of PATH in an environment list, for looking up a bare program name.
std::string path_of(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) return e.substr(5);
  }
  return "/usr/local/bin:/usr/bin:/bin";
}

// A bare name is looked up in the child's PATH (posix_spawnp would use ours).
std::string resolve(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = path_of(env);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return program;
}

// What an exec of the command is given: its environment, the program looked up in the child's
// PATH, and its words (the program's name as written first). The pointer vectors point into the
// strings held here, so it is neither copied nor moved.
struct ExecLine {
  explicit ExecLine(const Command& command)
      : env(child_environment(command.env)), program(resolve(command.program, env)) {
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    words.reserve(command.args.size() + 1);
    words.push_back(command.program);
    for (const auto& a : command.args) words.push_back(a);
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
  }
  ExecLine(const ExecLine&) = delete;
  ExecLine& operator=(const ExecLine&) = delete;

  std::vector<std::string> env;
  std::string program;
  std::vector<std::string> words;
  std::vector<char*> envp;
  std::vector<char*> argv;
};

struct Pipe {
  int fds[2] = {-1, -1};
  int& r = fds[0];
  int& w = fds[1];
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// One output stream of the child, drained to its end whatever its size; only `limit` bytes of it
// are kept, from the head or from the tail.
struct Stream {
  int fd = -1;
  Capture capture;
  std::string buffer;

  ~Stream() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void keep(const char* data, std::size_t n) {
    if (capture.keep == Keep::Head) {
      std::size_t room = capture.limit - std::min(buffer.size(), capture.limit);
      buffer.append(data, std::min(room, n));
      return;
    }
    buffer.append(data, n);
    // Trimmed in bulk, so a long run of small writes costs linear time.
    if (buffer.size() > 2 * capture.limit) buffer.erase(0, buffer.size() - capture.limit);
  }
  void read_some(std::vector<char>& chunk) {
    for (;;) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        close();
        return;
      }
      keep(chunk.data(), static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < chunk.size()) return;
    }
  }
  std::string text() const {
    std::string_view kept = buffer;
    if (capture.keep == Keep::Tail && kept.size() > capture.limit) {
      kept.remove_prefix(kept.size() - capture.limit);
      // Do not start in the middle of a character.
      while (!kept.empty() && (static_cast<unsigned char>(kept.front()) & 0xC0) == 0x80) kept.remove_prefix(1);
    }
    return core_text::lossy_utf8(kept);
  }
};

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

void drain(Stream& out, Stream& err, std::chrono::milliseconds limit, std::vector<char>& chunk) {
  auto deadline = Clock::now() + limit;
  while (out.fd >= 0 || err.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    poll_once(-1, out, err, left, chunk);
  }
}

void reap(pid_t pid, int* status = nullptr) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (status) *status = st;
}

constexpr int kChannelFd = kLastingChannel;

constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD};

// A posix_spawn child's attributes: no signal blocked, kDefaultSignals at their defaults, and a
// member of the process group `group` (0: the leader of a group of its own).
void init_spawn_attr(posix_spawnattr_t& attr, pid_t group) {
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, group);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// What the child does up to its exec. It shares the program's memory until then (see
// spawn_by_clone), so it makes system calls only, on a stack of its own, and writes nothing
// of the program's. It answers the exec's errno (the exec itself never returns).
struct Becoming {
  pid_t parent;
  const char* program;
  char* const* argv;
  char* const* envp;
  int out_w, err_w;
  const char* cwd;
  int report;
  bool ends_with_parent;
  const rlimit* address_space;  // none: the parent's own limit
  int channel = -1;             // given to the child as its descriptor 3
};

[[noreturn, gnu::no_sanitize_address]] void become(const Becoming& b) {
  if (b.ends_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The program may have ended between the start and the line above: then nothing would kill us.
    if (::getppid() != b.parent) ::_exit(127);
  }
  ::setpgid(0, 0);
  // Limits belong to the process, not to the memory it still shares with us until the exec.
  if (b.address_space && ::setrlimit(RLIMIT_AS, b.address_space) != 0) {
    int e = errno;
    (void)!::write(b.report, &e, sizeof e);
    ::_exit(127);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : kDefaultSignals) ::sigaction(sig, &dfl, nullptr);
  // Every signal came blocked; a handler of the program's must not run here once they are let
  // through (the exec resets the caught ones anyway).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction was {};
    if (sig != SIGKILL && sig != SIGSTOP && ::sigaction(sig, nullptr, &was) == 0 &&
        ((was.sa_flags & SA_SIGINFO) || (was.sa_handler != SIG_DFL && was.sa_handler != SIG_IGN))) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null_in = ::open("/dev/null", O_RDONLY);
  const int null_out = ::open("/dev/null", O_WRONLY);
  if (null_in < 0 || null_out < 0) {
    int e = errno;
    (void)!::write(b.report, &e, sizeof e);
    ::_exit(127);
  }
  ::dup2(null_in, 0);
  ::dup2(b.out_w >= 0 ? b.out_w : null_out, 1);
  ::dup2(b.err_w >= 0 ? b.err_w : null_out, 2);
  // dup2 onto itself would keep the close-on-exec flag the channel was made with.
  if (b.channel == kChannelFd) {
    if (::fcntl(kChannelFd, F_SETFD, 0) != 0) {
      int e = errno;
      (void)!::write(b.report, &e, sizeof e);
      ::_exit(127);
    }
  } else if (b.channel >= 0 && ::dup2(b.channel, kChannelFd) < 0) {
    int e = errno;
    (void)!::write(b.report, &e, sizeof e);
    ::_exit(127);
  }
  if (b.cwd && ::chdir(b.cwd) != 0) {
    int e = errno;
    (void)!::write(b.report, &e, sizeof e);
    ::_exit(127);
  }
  ::execve(b.program, b.argv, b.envp);
  int e = errno;
  (void)!::write(b.report, &e, sizeof e);
  ::_exit(127);
}

// Starts the child from the lasting thread, with the parent-death signal set when it is to end
// with us and under its address-space limit when it has one; answers 0 or an errno.
int spawn_by_clone(pid_t& pid, const std::string& program, char* const* argv, char* const* envp, int out_w, int err_w,
                   const std::optional<std::string>& cwd, bool ends_with_parent,
                   const std::optional<std::uint64_t>& address_space, int channel = -1) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  if (channel >= 0 && report[1] == kChannelFd) {
    // The channel will take that number in the child: the report goes elsewhere.
    const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, kChannelFd + 1);
    if (moved < 0) {
      const int e = errno;
      ::close(report[0]);
      ::close(report[1]);
      return e;
    }
    ::close(report[1]);
    report[1] = moved;
  }
  const pid_t parent = ::getpid();
  const char* dir = cwd ? cwd->c_str() : nullptr;
  // The child shares this program's memory until its exec, as posix_spawn's does, instead of a
  // fork's copy: copying the page tables of a program with a hundred libraries loaded (or loading
  // them on another thread) took several milliseconds before the engine started.
  rlimit limit{};
  if (address_space) {
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(*address_space);
    // Never above the limit this program itself was given: the child could not raise it anyway.
    rlimit own{};
    if (::getrlimit(RLIMIT_AS, &own) == 0 && own.rlim_max != RLIM_INFINITY && own.rlim_max < limit.rlim_max)
      limit.rlim_cur = limit.rlim_max = own.rlim_max;
  }
  Becoming becoming{parent, program.c_str(), argv,      envp, out_w, err_w, dir, report[1], ends_with_parent,
                    address_space ? &limit : nullptr, channel};
  pid = fork_from_lasting_thread([&]() -> pid_t {
    constexpr std::size_t kStack = 64 * 1024;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -errno;
    sigset_t all, was;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &was);
    // Back once the child has called exec (or ended).
    const pid_t child = ::clone(
        [](void* b) -> int { become(*static_cast<const Becoming*>(b)); },
        static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &becoming);
    const int e = errno;
    ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
    ::munmap(stack, kStack);
    if (child < 0) return -e;
    // Its own group from here on, whichever of the two calls comes first: a kill of the group
    // may follow at once.
    ::setpgid(child, child);
    return child;
  });
  ::close(report[1]);
  if (pid < 0) {
    const int e = -pid;
    ::close(report[0]);
    return e;
  }
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_error) && exec_error != 0) {
    reap(pid);
    return exec_error;
  }
  return 0;
}

// Ends the child's whole process group when this program ends, however it ends. The parent-death
// signal reaches the child alone, and an engine's own children live on without it (an office suite's
// converter behind its launcher, which even starts itself a second time): so a small shell of the
// group waits on a pipe that only this program holds open, and once the program is gone (the pipe
// at its end) signals every process of its group, itself among them. Being a member itself, it
// keeps the group's number taken until it has sent its signal, so no other group can be hit.
class GroupReaper {
 public:
  GroupReaper() = default;
  GroupReaper(const GroupReaper&) = delete;
  GroupReaper& operator=(const GroupReaper&) = delete;
  ~GroupReaper() { stand_down(); }

  // Joins the group of `leader`; without a shell or a pipe the child has its own signal still.
  void start(pid_t leader) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    init_spawn_attr(attr, leader);
    // `read` ends only at the pipe's end: nothing ever writes to it.
    char sh[] = "/bin/sh", dash_c[] = "-c", script[] = "read line; kill -KILL 0";
    char* argv[] = {sh, dash_c, script, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, sh, &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(ends[0]);
    if (rc != 0) {
      ::close(ends[1]);
      return;
    }
    pid_ = pid;
    holder_ = ends[1];
  }

  // The run is over and the program goes on: the shell leaves without a signal to anyone.
  void stand_down() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(pid_);
      pid_ = -1;
    }
    if (holder_ >= 0) ::close(std::exchange(holder_, -1));
  }

 private:
  pid_t pid_ = -1;
  int holder_ = -1;
};

}  // namespace

std::uint64_t group_resident(pid_t group) {
  static const std::uint64_t page = static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_PAGESIZE)));
  std::uint64_t pages = 0;
  proc::each_process([&](const proc::ProcStat& stat) {
    if (stat.state != 'Z' && stat.group == group) pages += stat.resident_pages;
  });
  return pages * page;
}

pid_t fork_from_lasting_thread(const std::function<pid_t()>& fork_child) {
  struct Spawner {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    Spawner() {
      std::thread([this] {
        for (;;) {
          std::function<void()> job;
          {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return !jobs.empty(); });
            job = std::move(jobs.front());
            jobs.pop_front();
          }
          job();
        }
      }).detach();
    }
  };
  // A copy of this process made by fork has none of its threads: the spawner it inherits would
  // never run its job, so the copy forgets it and starts one of its own. The slot is held across
  // every fork so that the copy finds it in a state it can take.
  static std::mutex slot;
  static Spawner* current = nullptr;  // never destroyed: its thread runs to the end
  static const int registered = ::pthread_atfork([] { slot.lock(); }, [] { slot.unlock(); },
                                                 [] {
                                                   current = nullptr;
                                                   slot.unlock();
                                                 });
  (void)registered;
  Spawner* spawner = nullptr;
  {
    std::lock_guard lock(slot);
    if (!current) current = new Spawner();
    spawner = current;
  }
  std::promise<pid_t> forked;
  auto result = forked.get_future();
  {
    std::lock_guard lock(spawner->mutex);
    spawner->jobs.push_back([&] { forked.set_value(fork_child()); });
  }
  spawner->wake.notify_one();
  return result.get();
}

std::expected<Result, std::string> run(const Command& command, const Watch& watch) {
  Pipe out_pipe, err_pipe;
  if (command.out.enabled && ::pipe2(out_pipe.fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  if (command.err.enabled && ::pipe2(err_pipe.fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (command.out.enabled) posix_spawn_file_actions_adddup2(&actions, out_pipe.w, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (command.err.enabled) posix_spawn_file_actions_adddup2(&actions, err_pipe.w, 2);
  else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  posix_spawnattr_t attr;
  init_spawn_attr(attr, 0);

  const ExecLine line(command);
  pid_t pid = -1;
  // posix_spawn sets no resource limit: a limited child is started the other way.
  int rc = command.ends_with_program || command.address_space
               ? spawn_by_clone(pid, line.program, line.argv.data(), line.envp.data(),
                                command.out.enabled ? out_pipe.w : -1, command.err.enabled ? err_pipe.w : -1,
                                command.cwd, command.ends_with_program, command.address_space)
               : ::posix_spawn(&pid, line.program.c_str(), &actions, &attr, line.argv.data(), line.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (out_pipe.w >= 0) ::close(std::exchange(out_pipe.w, -1));
  if (err_pipe.w >= 0) ::close(std::exchange(err_pipe.w, -1));
  if (rc != 0) return std::unexpected(errno_text(rc));

  GroupReaper reaper;
  if (command.ends_with_program) reaper.start(pid);
  Result result;
  result.pid = pid;
  Stream out{std::exchange(out_pipe.r, -1), command.out, {}};
  Stream err{std::exchange(err_pipe.r, -1), command.err, {}};
  for (Stream* st : {&out, &err}) {
    if (st->fd >= 0) ::fcntl(st->fd, F_SETFL, ::fcntl(st->fd, F_GETFL) | O_NONBLOCK);
  }
  std::vector<char> chunk(64 * 1024);  // one full pipe buffer, so a fast writer never waits on us

  const auto& guard = watch.guard;
  auto stop = [&](End end) {
    cancel::kill_tree(pid);
    reap(pid, &result.status);
    if (guard) guard->detach_child();
    // The group is dead, so the pipes close at once unless a process escaped the group.
    drain(out, err, std::min(watch.drain, std::chrono::milliseconds(200)), chunk);
    result.end = end;
    result.out = out.text();
    result.err = err.text();
    return result;
  };

  if (guard && !guard->attach_child(pid)) {
    cancel::kill_tree(pid);
    reap(pid);
    result.end = End::Cancelled;
    return result;
  }

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } pidfd_closer{pidfd};

  const auto deadline = Clock::now() + watch.limit;
  auto last_tick = Clock::now();
  auto last_measure = Clock::now() - watch.poll;
  for (;;) {
    if (guard && guard->is_cancelled()) return stop(End::Cancelled);
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      cancel::kill_tree(pid);
      if (guard) guard->detach_child();
      result.end = End::WaitFailed;
      result.error = errno_text(e);
      return result;
    }
    if (r == pid) {
      result.status = status;
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) return stop(End::TimedOut);
    if (watch.resident_limit && now - last_measure >= watch.poll) {
      last_measure = now;
      const std::uint64_t resident = group_resident(pid);
      if (resident > *watch.resident_limit) {
        result.resident_exceeded = true;
        result.resident = resident;
        return stop(End::Abandoned);
      }
    }
    if (watch.keep_going && now - last_tick >= std::chrono::seconds(1)) {
      last_tick = now;
      if (!watch.keep_going()) return stop(End::Abandoned);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    poll_once(pidfd, out, err, std::clamp(left, std::chrono::milliseconds(1), watch.poll), chunk);
  }

  if (guard) {
    guard->detach_child();
    // A cancel that raced the exit killed the group: the run counts as stopped.
    if (guard->is_cancelled()) {
      result.end = End::Cancelled;
      return result;
    }
  }
  drain(out, err, watch.drain, chunk);
  result.end = End::Exited;
  result.out = out.text();
  result.err = err.text();
  return result;
}

std::expected<pid_t, std::string> start_lasting(const Command& command, int channel) {
  const ExecLine line(command);
  pid_t pid = -1;
  const int rc = spawn_by_clone(pid, line.program, line.argv.data(), line.envp.data(), -1, command.err.enabled ? STDERR_FILENO : -1,
                                command.cwd, command.ends_with_program, command.address_space, channel);
  if (rc != 0) return std::unexpected(errno_text(rc));
  return pid;
}

}  // namespace velora_tools::child_process
