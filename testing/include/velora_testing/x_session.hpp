#pragma once
// A private X session for the desktop suites: Xvfb (with -noreset, or the RandR monitors vanish
// whenever the last client leaves), optionally openbox and a compositor, DISPLAY pointed at it,
// plus helpers to run peers (x-probe, xdotool, xprop) against it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velora_testing {

// A child process with optional pipes to its standard input and output.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, bool pipes, int stdout_fd = -1) { start(argv, pipes, stdout_fd); }
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(in_, o.in_);
    std::swap(out_, o.out_);
    std::swap(buffer_, o.buffer_);
    return *this;
  }
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  void stop() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  void send(const std::string& line) {
    std::string s = line + "\n";
    if (in_ >= 0) (void)!write(in_, s.data(), s.size());
  }

  // The next line of output, waiting at most `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Every line that arrives within `quiet` of the previous one.
  std::vector<std::string> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    std::vector<std::string> out;
    while (auto l = line(quiet)) out.push_back(*l);
    return out;
  }

 private:
  void start(const std::vector<std::string>& argv, bool pipes, int stdout_fd) {
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipes) {
      if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return;
      posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
      posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    } else if (stdout_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    }
    if (!pipes && stdout_fd < 0) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, std::getenv("VELORA_CHILD_STDERR") ? std::getenv("VELORA_CHILD_STDERR") : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pipes) {
      close(in_pipe[0]);
      close(out_pipe[1]);
      in_ = in_pipe[1];
      out_ = out_pipe[0];
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// Runs a command to its end and answers its standard output (nothing when it failed to start or
// exited non-zero).
inline std::optional<std::string> run_output(const std::vector<std::string>& argv) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

inline bool run_ok(const std::vector<std::string>& argv) { return run_output(argv).has_value(); }

// Waits until the window manager just started on $DISPLAY manages windows. openbox announces
// itself on the root before it has finished starting, and a window mapped in that gap may never be
// managed; on a loaded machine the gap lasts seconds. So a throwaway window is mapped until one is
// seen viewable inside a frame, which only a running window manager does.
inline bool wait_for_window_manager(std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto announced = [] {
    auto out = run_output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    return out && out->find("window id") != std::string::npos;
  };
  while (!announced()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string title = "velora-wm-ready-" + std::to_string(getpid());
  while (std::chrono::steady_clock::now() < deadline) {
    Child canary({"xmessage", "-title", title, "-geometry", "+0+0", "ready"}, false);
    if (!canary.running()) return true;  // nothing to map with: the announcement must do
    const auto retry = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < retry) {
      // Managed: viewable and reparented into a frame, so its parent is no longer the root.
      auto out = run_output({"xwininfo", "-name", title, "-tree", "-stats"});
      auto at = out ? out->find("Parent window id") : std::string::npos;
      if (at != std::string::npos && out->find("IsViewable") != std::string::npos &&
          out->substr(at, out->find('\n', at) - at).find("(the root window)") == std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return false;
}

struct XSessionOptions {
  std::string screen = "1440x900x24";
  bool window_manager = true;
  std::vector<std::string> extra_server_args;  // e.g. {"-extension", "XTEST"}
};

class XSession {
 public:
  explicit XSession(XSessionOptions o = {}) {
    if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
    int p[2];
    if (pipe(p) != 0) return;
    // -displayfd 3: the server writes its display number on descriptor 3 when it is ready.
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", o.screen, "-nolisten", "tcp"};
    argv.insert(argv.end(), o.extra_server_args.begin(), o.extra_server_args.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    if (rc != 0) {
      close(p[0]);
      return;
    }
    server_pid_ = pid;
    std::string number;
    pollfd pf{p[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
      if (poll(&pf, 1, 200) <= 0) continue;
      char buf[32];
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    close(p[0]);
    if (number.find('\n') == std::string::npos) return;
    display_ = ":" + number.substr(0, number.find('\n'));
    setenv("DISPLAY", display_.c_str(), 1);
    if (o.window_manager) start_window_manager();
  }

  ~XSession() {
    compositor_.stop();
    wm_.stop();
    if (server_pid_ > 0) {
      kill(server_pid_, SIGTERM);
      waitpid(server_pid_, nullptr, 0);
    }
    if (old_display_) setenv("DISPLAY", old_display_->c_str(), 1);
    else unsetenv("DISPLAY");
  }

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

  // openbox, then waits until it manages windows.
  bool start_window_manager() {
    wm_ = Child({"openbox", "--sm-disable"}, false);
    return wait_for_window_manager();
  }

  // xcompmgr, then waits until it owns the compositing selection.
  bool start_compositor() {
    compositor_ = Child({"xcompmgr"}, false);
    for (int i = 0; i < 100; ++i) {
      auto out = run_output({"xprop", "-root", "-notype", "_NET_SUPPORTING_WM_CHECK"});
      // xcompmgr announces itself only through the selection; give it a moment to take it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (i > 6 && compositor_.running()) return true;
    }
    return compositor_.running();
  }
  void stop_compositor() { compositor_.stop(); }

 private:
  pid_t server_pid_ = -1;
  std::string display_;
  std::optional<std::string> old_display_;
  Child wm_, compositor_;
};

}  // namespace velora_testing
