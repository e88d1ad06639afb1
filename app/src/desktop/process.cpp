#include "desktop/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace velora_lib::desktop_process {

namespace {

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attrs {
  posix_spawnattr_t a;
  Attrs() {
    posix_spawnattr_init(&a);
    // A session of its own: the child outlives a cancelled call and never gets our terminal's
    // signals; default signal dispositions, whatever this process ignores.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&a, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&a, &none);
    posix_spawnattr_setflags(&a, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~Attrs() { posix_spawnattr_destroy(&a); }
};

std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string error_text(int e) { return std::strerror(e); }

}  // namespace

std::expected<Finished, std::string> run(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                                         bool detached_output) {
  if (argv.empty()) return std::unexpected(error_text(EINVAL));
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) close(p[i]), p[i] = -1;
  };
  if ((input && pipe2(in, O_CLOEXEC) != 0) ||
      (!detached_output && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0))) {
    int e = errno;
    close_all();
    return std::unexpected(error_text(e));
  }
  FileActions fa;
  if (input) posix_spawn_file_actions_adddup2(&fa.fa, in[0], 0);
  else posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (detached_output) {
    posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa.fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa.fa, err[1], 2);
  }
  Attrs attrs;
  auto args = c_args(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa.fa, &attrs.a, args.data(), environ);
  if (rc != 0) {
    close_all();
    return std::unexpected(error_text(rc));
  }
  for (int* end : {&in[0], &out[1], &err[1]})
    if (*end >= 0) close(*end), *end = -1;

  // A child that exits before reading all its input must not end this process with SIGPIPE:
  // block it on this thread and swallow any that arrives.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

  Finished f;
  std::string write_error;
  std::size_t written = 0;
  if (input && input->empty()) {
    close(in[1]);
    in[1] = -1;
  }
  // Feed the input and drain both outputs together, so a child that writes much while we still
  // write its input never blocks the two of us.
  while (in[1] >= 0 || out[0] >= 0 || err[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    if (out[0] >= 0) fds[n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0) fds[n++] = {err[0], POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in[1]) {
        ssize_t w = write(in[1], input->data() + written, input->size() - written);
        if (w < 0 && errno != EINTR && errno != EAGAIN) {
          write_error = error_text(errno);
          close(in[1]);
          in[1] = -1;
        } else if (w > 0) {
          written += static_cast<std::size_t>(w);
          if (written == input->size()) {
            close(in[1]);
            in[1] = -1;
          }
        }
      } else {
        char buf[65536];
        ssize_t r = read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
          (fds[i].fd == out[0] ? f.out : f.err).append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          int& end = fds[i].fd == out[0] ? out[0] : err[0];
          close(end);
          end = -1;
        }
      }
    }
  }
  close_all();
  timespec zero{0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(error_text(errno));
  }
  f.input_error = write_error;
  f.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return f;
}

std::expected<void, std::string> start(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(error_text(EINVAL));
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  Attrs attrs;
  auto args = c_args(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa.fa, &attrs.a, args.data(), environ);
  if (rc != 0) return std::unexpected(error_text(rc));
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace velora_lib::desktop_process
