// The program's side: the workers it keeps, one call at a time each, and the sentence for a call
// whose worker reached its limit, crashed or was stopped.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "reader_worker/channel.hpp"
#include "reader_worker/status.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/child_process.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/filesystem.hpp"
#include "velora_tools/json_text.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/trace.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::reader_worker {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using dispatch::ToolRequest;
using dispatch::ToolResponse;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves terabytes of address space for its shadow at the start: no worker of
// such a build could start under an address-space limit. Its workers are held to the same bytes
// of resident memory instead, watched while they read.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr auto kStartTime = std::chrono::seconds(30);
constexpr std::uint64_t kMiB = 1024 * 1024;
// A worker whose address space stays above three quarters of its limit after a call is not given
// another: the next call would start with far less room than a fresh worker has. (Below that it
// keeps what it parsed: the sheets and CSV files of its cache, at most 256 MiB, for the next page.)
constexpr std::uint64_t keep_below(std::uint64_t limit) { return limit / 4 * 3; }

// ---- settings ----

struct Settings {
  std::mutex mutex;
  std::optional<fs::path> program;
  std::optional<std::uint64_t> address_space;
  std::optional<std::chrono::milliseconds> time;
  std::optional<std::chrono::milliseconds> wait;
  bool self = false;
  test_hooks::LastCall last_call;
};

Settings& settings() {
  static Settings* s = new Settings();
  return *s;
}

std::uint64_t address_space() {
  std::lock_guard lock(settings().mutex);
  return settings().address_space.value_or(kAddressSpace);
}

std::chrono::milliseconds time_limit(std::chrono::milliseconds usual) {
  std::lock_guard lock(settings().mutex);
  return settings().time.value_or(usual);
}

// ---- the worker program ----

struct Found {
  std::string program;
  std::vector<std::string> args;
};

std::expected<Found, std::string> worker_program() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  std::vector<fs::path> places;
  {
    std::lock_guard lock(settings().mutex);
    if (settings().program) places.push_back(*settings().program);
    else if (settings().self && !ec) return Found{self.string(), {kServeArgument}};
  }
  const std::string name = places.empty() ? std::string(kProgram) : places.front().filename().string();
  if (places.empty()) {
    if (!ec) places.push_back(self.parent_path() / kProgram);
#ifdef VELORA_DEV_READER
    // A program of the build tree (a suite, a benchmark, velora-tool-app) takes the build's worker.
    const std::string build = fs::path(VELORA_DEV_READER).parent_path().parent_path().string() + "/";
    if (!ec && self.string().starts_with(build)) places.emplace_back(VELORA_DEV_READER);
#endif
  }
  std::vector<std::string> tried;
  std::optional<std::string> not_runnable;
  for (const auto& place : places) {
    if (::access(place.c_str(), X_OK) == 0) return Found{place.string(), {}};
    tried.push_back(place.string());
    // There, but not to be run: a copy that lost its mode, a bundle unpacked without it.
    struct stat st {};
    if (!not_runnable && ::stat(place.c_str(), &st) == 0 && S_ISREG(st.st_mode)) not_runnable = place.string();
  }
  if (not_runnable) {
    return std::unexpected(fmt::format(
        "Чтение файлов недоступно: программа {} есть, но не запускается — у файла нет права на выполнение", *not_runnable));
  }
  return std::unexpected(fmt::format("Чтение файлов недоступно: нет программы {} (искали: {})", name, fmt::join(tried, ", ")));
}

// ---- one worker ----

// What a worker took from the program when it started and answers by: the data root's home and
// the folder relative paths are taken from.
struct Place {
  std::string home, cwd;
  bool operator==(const Place&) const = default;
  static Place now() {
    Place p;
    if (const char* home = std::getenv("HOME")) p.home = home;
    std::error_code ec;
    p.cwd = fs::current_path(ec).string();
    return p;
  }
};

struct Worker {
  pid_t pid = -1;
  int fd = -1;
  std::uint64_t limit = 0;
  bool greeted = true;  // its first message (that it is ready) is read
  Place place;
  Clock::time_point idle_since{};  // when it was last given back
};

// How a worker ended: its wait status and the most resident memory it ever held, in bytes.
struct Ended {
  int status = 0;
  std::uint64_t peak_resident = 0;
};

// Waits for the ended worker.
Ended reap(pid_t pid) {
  Ended out;
  rusage usage{};
  while (::wait4(pid, &out.status, 0, &usage) < 0) {
    if (errno != EINTR) return out;
  }
  out.peak_resident = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  return out;
}

// Ends the worker and waits for it.
Ended end(Worker& w) {
  Ended out;
  if (w.fd >= 0) ::close(std::exchange(w.fd, -1));
  if (w.pid > 0) {
    ::kill(-w.pid, SIGKILL);
    ::kill(w.pid, SIGKILL);
    out = reap(std::exchange(w.pid, -1));
  }
  return out;
}

// A state in which a worker answers nothing: stopped by a signal (SIGSTOP, a job-control mistake)
// or held by a debugger, or ended already.
bool answers_nothing(char state) { return state == 'T' || state == 't' || state == 'Z' || state == 'X'; }

// A worker idle longer than this has its state read before it is lent (a debugger's stop is not
// reported to the program); a stop by a signal, and its end, are reported to the program anyway.
constexpr auto kLookedAtAfter = std::chrono::seconds(1);

// Whether an idle worker may be lent: still there, and not stopped from outside meanwhile. A
// stopped one would leave the call waiting its whole limit, then blame the file.
bool healthy(Worker& w) {
  int status = 0;
  const pid_t reported = ::waitpid(w.pid, &status, WNOHANG | WUNTRACED);
  if (reported == w.pid && WIFSTOPPED(status)) return false;
  if (reported != 0) {
    w.pid = -1;
    return false;
  }
  return Clock::now() - w.idle_since < kLookedAtAfter || !answers_nothing(status::process_of(w.pid).state);
}

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status)) return fmt::format("сигнал {}", WTERMSIG(status));
  return fmt::format("код выхода {}", WIFEXITED(status) ? WEXITSTATUS(status) : status);
}

// Reads the worker's first message; false when it is not there in time.
bool greet(Worker& w) {
  ojson hello;
  std::string body;
  const auto read = channel::read_message(w.fd, hello, body, Clock::now() + kStartTime);
  w.greeted = read == channel::Read::ok && hello.value("kind", "") == "ready";
  return w.greeted;
}

std::expected<Worker, std::string> start_worker() {
  auto found = worker_program();
  if (!found) return std::unexpected(found.error());
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(fmt::format("Чтение файлов недоступно: программа {} не запустилась ({})", found->program,
                                       child_process::errno_text(errno)));
  }
  child_process::Command command;
  command.program = found->program;
  command.args = found->args;
  command.out.enabled = false;
  command.err.enabled = true;
  command.ends_with_program = true;
  const std::uint64_t limit = address_space();
  if (!kSanitized) command.address_space = limit;
  auto pid = child_process::start_lasting(command, pair[1]);
  ::close(pair[1]);
  if (!pid) {
    ::close(pair[0]);
    return std::unexpected(
        fmt::format("Чтение файлов недоступно: программа {} не запустилась ({})", found->program, pid.error()));
  }
  Worker w{*pid, pair[0], limit, false, Place::now()};
  const auto asked = Clock::now();
  if (!greet(w)) {
    const bool late = Clock::now() - asked >= kStartTime;
    const int status = end(w).status;
    const std::string why = late ? fmt::format("не ответила за {} с", kStartTime.count()) : how_it_ended(status);
    return std::unexpected(fmt::format("Чтение файлов недоступно: программа {} не запустилась ({})", found->program, why));
  }
  return w;
}

// Why a call has no answer. `file`: the file took its worker past the memory limit or crashed it;
// `time`: the reading did not end within its time; `stopped`: the user's stop; `busy`: no worker
// came free within the waiting bound; `unavailable`: no worker could be started; `outside`: the
// worker was ended or stopped by someone else, which says nothing of the file.
enum class Cause { file, time, stopped, busy, unavailable, outside };
struct Failure {
  std::string text;
  Cause cause = Cause::file;
};

// ---- the pool ----

class Pool {
 public:
  Pool() {
    // A copy of the program made by fork owns none of these workers: it forgets them and starts
    // its own when it needs one.
    static const int registered = ::pthread_atfork([] { instance()->mutex_.lock(); },
                                                   [] { instance()->mutex_.unlock(); },
                                                   [] {
                                                     Pool* p = instance();
                                                     for (auto& w : p->idle_) ::close(w.fd);
                                                     p->idle_.clear();
                                                     p->lent_.clear();
                                                     p->busy_ = 0;
                                                     p->starting_ = 0;
                                                     p->mutex_.unlock();
                                                   });
    (void)registered;
  }

  static Pool* instance() {
    static Pool* pool = new Pool();  // never destroyed: workers end with the program
    return pool;
  }

  // A worker for a call, waiting for one to come free until `wait_until`.
  std::expected<Worker, Failure> take(const cancel::CancelGuard* guard, Clock::time_point wait_until,
                                      const std::vector<std::string>& files) {
    const Place here = Place::now();
    const auto asked = Clock::now();
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!idle_.empty()) {
        Worker w = idle_.back();
        idle_.pop_back();
        if (w.place != here) {
          // Started for another home or folder: its answers would not be this program's now.
          lock.unlock();
          end(w);
          lock.lock();
          continue;
        }
        if (!w.greeted) {
          ++busy_;
          lent_.push_back(w.pid);
          lock.unlock();
          if (greet(w)) return w;
          lock.lock();
          forget(w.pid);
          lock.unlock();
          end(w);
          lock.lock();
          --busy_;
          continue;
        }
        if (healthy(w)) {
          ++busy_;
          lent_.push_back(w.pid);
          return w;
        }
        lock.unlock();
        end(w);
        lock.lock();
      }
      if (busy_ + starting_ < kMaxWorkers) {
        ++busy_;
        ++started_;
        lock.unlock();
        auto w = start_worker();
        lock.lock();
        if (!w) {
          --busy_;
          changed_.notify_all();
          return std::unexpected(Failure{std::move(w.error()), Cause::unavailable});
        }
        lent_.push_back(w->pid);
        return *w;
      }
      if (guard && guard->is_cancelled()) return std::unexpected(Failure{std::string(cancel::kStoppedText), Cause::stopped});
      const auto now = Clock::now();
      if (now >= wait_until) {
        return std::unexpected(
            Failure{busy_text(files, std::chrono::duration_cast<std::chrono::seconds>(now - asked)), Cause::busy});
      }
      // Woken when a worker comes free; asked again for a stop every tenth of a second.
      changed_.wait_until(lock, std::min(wait_until, now + std::chrono::milliseconds(100)));
    }
  }

  void give_back(Worker w) {
    std::unique_lock lock(mutex_);
    --busy_;
    forget(w.pid);
    if (idle_.size() < kIdleWorkers) {
      w.idle_since = Clock::now();
      idle_.push_back(w);
      changed_.notify_one();
      return;
    }
    changed_.notify_one();
    lock.unlock();
    end(w);
  }

  // The worker `pid` was ended: another is started off the call's path when none waits.
  void ended(pid_t pid) {
    std::unique_lock lock(mutex_);
    --busy_;
    forget(pid);
    changed_.notify_one();
    if (!idle_.empty() || starting_ > 0) return;
    ++starting_;
    lock.unlock();
    refill();
  }

  void adopt(Worker w) {
    std::lock_guard lock(mutex_);
    ++started_;
    idle_.push_back(w);
  }

  void prestart() {
    std::unique_lock lock(mutex_);
    if (!idle_.empty() || starting_ > 0 || busy_ > 0) return;
    ++starting_;
    lock.unlock();
    refill();
  }

  unsigned started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  unsigned idle() {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(idle_.size());
  }
  pid_t idle_pid() {
    std::lock_guard lock(mutex_);
    return idle_.empty() ? -1 : idle_.back().pid;
  }
  std::vector<pid_t> lent() {
    std::lock_guard lock(mutex_);
    return lent_;
  }
  // Those being started off a call's path too, once they are there.
  void drop_idle() {
    std::vector<Worker> dropped;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return starting_ == 0; });
      dropped.swap(idle_);
    }
    for (auto& w : dropped) end(w);
  }

 private:
  // (Under the mutex.)
  void forget(pid_t pid) {
    auto it = std::find(lent_.begin(), lent_.end(), pid);
    if (it != lent_.end()) lent_.erase(it);
  }

  void refill() {
    try {
      std::thread([this] {
        {
          std::lock_guard lock(mutex_);
          ++started_;
        }
        auto w = start_worker();
        std::unique_lock lock(mutex_);
        --starting_;
        const bool kept = w && idle_.size() < kIdleWorkers;
        if (kept) idle_.push_back(*w);
        changed_.notify_all();
        lock.unlock();
        if (w && !kept) end(*w);
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex_);
      --starting_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Worker> idle_;
  std::vector<pid_t> lent_;  // the workers lent to calls now
  unsigned busy_ = 0;      // workers lent to calls
  unsigned starting_ = 0;  // workers being started off a call's path
  unsigned started_ = 0;
};

// ---- one call ----

struct Reply {
  ojson header;
  std::string body;
};

bool failed(const ojson& header) {
  const std::string kind = header.value("kind", "");
  return kind == "rejected" || kind == "failure" || (kind == "response" && !header.value("ok", false));
}

// A call's bounds: `time` to read, counted from the moment a worker takes the call (a call that
// only waited for a free worker has read nothing yet); `wait` for a free worker; nothing of either
// past `latest`.
struct Limits {
  std::chrono::milliseconds time;
  std::chrono::milliseconds wait;
  Clock::time_point latest = Clock::time_point::max();
};

// The signals a worker meets through its own fault: what a file made its reader do.
bool crash_signal(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGABRT || sig == SIGFPE || sig == SIGILL || sig == SIGSYS ||
         sig == SIGTRAP;
}

std::expected<Reply, Failure> call_once(const ojson& message, std::string_view body, const Limits& limits,
                                        const cancel::CancelGuard* guard, const std::vector<std::string>& files,
                                        const std::vector<int>& fds) {
  Pool* pool = Pool::instance();
  const auto now = Clock::now();
  const auto wait_until = limits.wait >= limits.latest - now ? limits.latest : now + limits.wait;
  auto taken = pool->take(guard, wait_until, files);
  if (!taken) return std::unexpected(std::move(taken.error()));
  Worker w = *taken;
  const auto began = Clock::now();
  const auto deadline = limits.time >= limits.latest - began ? limits.latest : began + limits.time;
  // A stop of the call ends its worker, as it ends a command's process group.
  if (guard && !guard->attach_child(w.pid)) {
    const pid_t pid = w.pid;
    end(w);
    pool->ended(pid);
    return std::unexpected(Failure{std::string(cancel::kStoppedText), Cause::stopped});
  }
  // Asked every tenth of a second while the worker reads: a stop; resident memory past the limit
  // (which the address-space limit keeps it from, but in a build that cannot have one); a worker
  // stopped from outside, which would otherwise be waited for to the end of the limit.
  bool over = false, suspended = false;
  std::uint64_t seen = 0;  // the most memory seen while it read (its address space, or resident)
  const auto stop = [&] {
    if (guard && guard->is_cancelled()) return true;
    const status::Process now = status::process_of(w.pid);
    seen = std::max(seen, kSanitized ? now.resident : now.size);
    over = now.resident > w.limit;
    suspended = now.state == 'T';
    return over || suspended;
  };
  Reply reply;
  const bool sent = channel::write_message(w.fd, message.dump(-1, ' ', false, ojson::error_handler_t::replace), body, fds);
  const auto read = sent ? channel::read_message(w.fd, reply.header, reply.body, deadline, stop) : channel::Read::closed;
  if (guard) guard->detach_child();
  const pid_t pid = w.pid;
  if (read == channel::Read::ok) {
    const std::uint64_t peak = reply.header.value("peak", std::uint64_t{0});
    const std::uint64_t hwm = reply.header.value("hwm", std::uint64_t{0});
    const std::uint64_t size = reply.header.value(kSanitized ? "rss" : "size", std::uint64_t{0});
    {
      std::lock_guard lock(settings().mutex);
      settings().last_call = {peak, hwm, std::chrono::nanoseconds(reply.header.value("cpu_ns", std::int64_t{0}))};
    }
    const bool at_limit = (kSanitized ? hwm : peak) + status::kNearLimit >= w.limit;
    if (at_limit || size > keep_below(w.limit) || reply.header.value("retire", false)) {
      end(w);
      pool->ended(pid);
    } else {
      pool->give_back(w);
    }
    // A library that met the limit may have said so in its own words (an allocation that failed).
    if (at_limit && failed(reply.header)) return std::unexpected(Failure{too_much_memory_text(files, w.limit)});
    return reply;
  }
  // Its state before it is ended: a worker held stopped at its deadline did not run out of time.
  const char state = read == channel::Read::timed_out ? status::process_of(pid).state : '?';
  const std::uint64_t limit = w.limit;
  const Ended ended = end(w);
  pool->ended(pid);
  const auto outside = [&](const std::string& how) {
    return std::unexpected(Failure{stopped_outside_text(files, how), Cause::outside});
  };
  if (over) return std::unexpected(Failure{too_much_memory_text(files, limit)});
  if (suspended || answers_nothing(state)) return outside("процесс приостановлен");
  if (read == channel::Read::stopped || (guard && guard->is_cancelled())) {
    return std::unexpected(Failure{std::string(cancel::kStoppedText), Cause::stopped});
  }
  if (read == channel::Read::timed_out) {
    return std::unexpected(
        Failure{too_long_text(files, std::chrono::duration_cast<std::chrono::seconds>(deadline - began)), Cause::time});
  }
  const int status = ended.status;
  // Ended by itself at the limit.
  if (WIFEXITED(status) && WEXITSTATUS(status) == channel::kExitOutOfMemory) {
    return std::unexpected(Failure{too_much_memory_text(files, limit)});
  }
  if (WIFSIGNALED(status) && !crash_signal(WTERMSIG(status))) {
    // SIGKILL is the kernel's end for want of memory only when the worker held nearly all it may:
    // otherwise someone ended it (a user's kill, a session's cleanup), as every other such signal.
    const std::uint64_t peak = std::max(seen, ended.peak_resident);
    if (WTERMSIG(status) == SIGKILL && peak + status::kNearLimit >= limit) {
      return std::unexpected(Failure{too_much_memory_text(files, limit)});
    }
    return outside(how_it_ended(status));
  }
  return std::unexpected(Failure{crashed_text(files, status)});
}

enum class Again { yes, no };

// A call to a worker. A reader's call whose worker was ended or stopped from outside is made once
// more on a fresh worker: nothing of it says the file is at fault, and a reader changes nothing.
std::expected<Reply, Failure> call(const ojson& message, std::string_view body, const Limits& limits,
                                   const cancel::CancelGuard* guard, const std::vector<std::string>& files,
                                   const std::vector<int>& fds = {}, Again again = Again::yes) {
  auto answer = call_once(message, body, limits, guard, files, fds);
  if (!answer && again == Again::yes && answer.error().cause == Cause::outside && Clock::now() < limits.latest) {
    answer = call_once(message, body, limits, guard, files, fds);
  }
  return answer;
}

std::chrono::milliseconds wait_bound() {
  std::lock_guard lock(settings().mutex);
  return settings().wait.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kWaitForWorker));
}

std::string shown(const fs::path& path) { return documents::decode_as(path.native(), documents::Codec::utf8); }

// The files a tool's arguments name, as its answers show them.
std::vector<std::string> files_of(const nlohmann::json& args) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  for (const char* key : {"path", "from", "to"}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    auto path = args::absolute(it->get<std::string>());
    out.push_back(path ? shown(*path) : it->get<std::string>());
  }
  return out;
}

nlohmann::json request_json(const ToolRequest& request) {
  nlohmann::json out = {{"name", request.name}, {"args", request.args}};
  if (request.call_id) out["call_id"] = *request.call_id;
  if (request.task_id) out["task_id"] = *request.task_id;
  if (request.workspace_guard) out["workspace_guard"] = *request.workspace_guard;
  if (request.browser_session_id) out["browser_session_id"] = *request.browser_session_id;
  return out;
}

std::chrono::milliseconds usual_time(std::string_view tool) {
  return tool == "read_pdf" || tool == "look_at_image" ? kDocumentTime : kSheetTime;
}

// "Файл {a}" or "Файлы {a} и {b}" (or "{a}, {b} и {c}"): the sentence's subject, and whether it
// is plural.
template <typename One, typename Two>
std::string about(const std::vector<std::string>& files, One one, Two two) {
  if (files.size() >= 2) {
    std::string first = files[0];
    for (std::size_t i = 1; i + 1 < files.size(); ++i) first += ", " + files[i];
    return two(first, files.back());
  }
  return one(files.empty() ? std::string("(без имени)") : files[0]);
}

}  // namespace

// ---- texts ----

std::string too_much_memory_text(const std::vector<std::string>& files, std::uint64_t limit_bytes) {
  const std::uint64_t mb = limit_bytes / kMiB;
  return about(
      files,
      [&](const std::string& a) {
        return fmt::format("Файл {} слишком тяжёл для чтения: его разбор занял бы больше {} МБ памяти, чтение остановлено",
                           a, mb);
      },
      [&](const std::string& a, const std::string& b) {
        return fmt::format(
            "Файлы {} и {} слишком тяжелы для чтения: их разбор занял бы больше {} МБ памяти, чтение остановлено", a, b,
            mb);
      });
}

std::string too_long_text(const std::vector<std::string>& files, std::chrono::seconds limit) {
  const auto seconds = std::max<std::int64_t>(limit.count(), 1);
  return about(
      files,
      [&](const std::string& a) {
        return fmt::format("Файл {} слишком тяжёл для чтения: его разбор не уложился в {} с, чтение остановлено", a,
                           seconds);
      },
      [&](const std::string& a, const std::string& b) {
        return fmt::format("Файлы {} и {} слишком тяжелы для чтения: их разбор не уложился в {} с, чтение остановлено",
                           a, b, seconds);
      });
}

std::string crashed_text(const std::vector<std::string>& files, int status) {
  const std::string how = how_it_ended(status);
  return about(
      files,
      [&](const std::string& a) {
        return fmt::format("Файл {} не прочитан: его разбор оборвался ({}) — файл, видимо, повреждён", a, how);
      },
      [&](const std::string& a, const std::string& b) {
        return fmt::format("Файлы {} и {} не прочитаны: их разбор оборвался ({}) — файлы, видимо, повреждены", a, b,
                           how);
      });
}

std::string stopped_outside_text(const std::vector<std::string>& files, const std::string& how) {
  return about(
      files,
      [&](const std::string& a) {
        return fmt::format("Файл {} не прочитан: чтение остановлено извне ({}) — процесс чтения завершила другая "
                           "программа или система, а не сам файл; чтение можно повторить",
                           a, how);
      },
      [&](const std::string& a, const std::string& b) {
        return fmt::format("Файлы {} и {} не прочитаны: чтение остановлено извне ({}) — процесс чтения завершила "
                           "другая программа или система, а не сами файлы; чтение можно повторить",
                           a, b, how);
      });
}

std::string busy_text(const std::vector<std::string>& files, std::chrono::seconds waited) {
  const auto seconds = std::max<std::int64_t>(waited.count(), 1);
  return about(
      files,
      [&](const std::string& a) {
        return fmt::format("Файл {} пока не прочитан: все процессы чтения уже {} с заняты другими файлами, сам файл "
                           "тут ни при чём — повторите чтение чуть позже",
                           a, seconds);
      },
      [&](const std::string& a, const std::string& b) {
        return fmt::format("Файлы {} и {} пока не прочитаны: все процессы чтения уже {} с заняты другими файлами, "
                           "сами файлы тут ни при чём — повторите чтение чуть позже",
                           a, b, seconds);
      });
}

// ---- the calls ----

bool takes(const ToolRequest& request) {
  static const std::set<std::string_view> kReaders = {"read_pdf",    "csv_read",  "read_xlsx",   "xlsx_inspect",
                                                      "table_query", "read_docx", "docx_compare"};
  if (!kReaders.contains(request.name)) return false;
  if (request.name == "read_pdf" && request.args.is_object()) {
    // Recognition of scanned pages is the shell's, which asks the model: its reading of the file
    // (the text layer, the drawn pages) comes to a worker through the PDF tools' own operations.
    auto it = request.args.find("ocr");
    if (it != request.args.end() && it->is_boolean() && it->get<bool>()) return false;
  }
  return true;
}

std::optional<std::expected<ToolResponse, std::string>> dispatch(const ToolRequest& request,
                                                                const cancel::CancelGuardPtr& guard) {
  if (in_worker() || !takes(request)) return dispatch::dispatch(request.name, request.args, guard);
  // The worker holds the call's folders itself; what the pre-check left here is not needed.
  (void)workspace::take_pending(&request.args);
  const auto time = time_limit(usual_time(request.name));
  const ojson message = {{"op", "tool"}, {"label", trace::thread_label()}, {"request", request_json(request)}};
  auto reply = call(message, {}, Limits{time, wait_bound()}, guard.get(), files_of(request.args));
  using Answer = std::expected<ToolResponse, std::string>;
  if (!reply) return Answer(std::unexpected(std::move(reply.error().text)));
  const ojson& h = reply->header;
  const std::string kind = h.value("kind", "");
  if (kind == "unknown") return std::nullopt;
  if (kind == "rejected") return Answer(std::unexpected(h.value("error", std::string())));
  ToolResponse response;
  response.ok = h.value("ok", false);
  if (auto it = h.find("error"); it != h.end() && it->is_string()) response.error = it->get<std::string>();
  if (auto it = h.find("artifacts"); it != h.end() && it->is_array()) {
    for (const auto& a : *it) response.artifacts.push_back(a);
  }
  // The data as the worker's dump wrote it, handed on as that text: never parsed and written out
  // again here.
  if (h.value("data", false)) response.data_text = json_text::Dumped::written(std::move(reply->body));
  return Answer(std::move(response));
}

// The folders the call at hand holds go to the worker with the message: what it opens for a
// guarded call it opens beneath them, as the program would, never by the checked name again.
std::vector<int> hand_over_folders(ojson& message) {
  const auto held = workspace::active();
  if (!held) return {};
  auto handles = workspace::handles_of(*held);
  ojson real = ojson::array();
  for (const auto& p : handles.real) real.push_back(args::shown_path(p.native()));
  message["held"] = std::move(real);
  return std::move(handles.fds);
}

DocumentMatch find_in_document(const fs::path& path, std::string_view needle_lower, Clock::time_point deadline,
                               Clock::duration time) {
  DocumentMatch out;
  if (in_worker()) {
    if (auto found = filesystem::find_in_document(path, needle_lower)) out.snippet = std::move(*found);
    return out;
  }
  const auto rest = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                             std::chrono::milliseconds(1));
  const auto limit = time_limit(rest);
  const auto given = time < rest ? std::max(std::chrono::duration_cast<std::chrono::milliseconds>(time),
                                            std::chrono::milliseconds(1))
                                 : rest;
  ojson message = {{"op", "find"}, {"label", trace::thread_label()}, {"needle", std::string(needle_lower)}};
  const auto fds = hand_over_folders(message);
  // The search's own time bounds the wait for a worker and the reading alike.
  auto reply = call(message, path.native(), Limits{std::min(limit, given), rest, deadline}, nullptr, {shown(path)}, fds);
  if (!reply) {
    Failure& failure = reply.error();
    switch (failure.cause) {
      case Cause::unavailable:
        out.why = DocumentMatch::Unread::unavailable;
        break;
      case Cause::outside:
        out.why = DocumentMatch::Unread::outside;
        break;
      case Cause::busy:
      case Cause::stopped:
        out.why = DocumentMatch::Unread::out_of_time;
        break;
      case Cause::time:
        // Cut at the time the search gave it, or at its end, says nothing of the file; cut at the
        // worker's own limit, it is too heavy.
        out.why = Clock::now() >= deadline || given < limit ? DocumentMatch::Unread::out_of_time
                                                            : DocumentMatch::Unread::heavy;
        break;
      case Cause::file:
        out.why = DocumentMatch::Unread::heavy;
        break;
    }
    out.refused = std::move(failure.text);
    return out;
  }
  if (reply->header.value("kind", "") == "found") out.snippet = std::move(reply->body);
  return out;
}

std::expected<dispatch::WorkOutput, std::string> work(std::string_view tool, const WorkCall& c,
                                                      std::chrono::milliseconds time, const cancel::CancelGuard* guard,
                                                      const std::vector<std::string>& files) {
  const dispatch::WorkerPart* part = dispatch::worker_part(tool);
  if (!part) return std::unexpected(std::string("внутренняя ошибка"));
  if (in_worker()) {
    dispatch::WorkInput input{c.args, c.body, {}};
    // The part owns what it gets; the caller's descriptors stay the caller's.
    const auto close_all = [&] {
      for (const int fd : input.fds) ::close(fd);
    };
    for (const int fd : c.fds) {
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        const int error = errno;
        close_all();
        return std::unexpected(child_process::errno_text(error));
      }
      input.fds.push_back(copy);
    }
    auto answer = (*part)(input);
    close_all();
    return answer;
  }
  ojson message = {{"op", "work"}, {"label", trace::thread_label()}, {"tool", std::string(tool)}, {"args", c.args}};
  std::vector<int> fds;
  if (c.with_folders) fds = hand_over_folders(message);
  fds.insert(fds.end(), c.fds.begin(), c.fds.end());
  // A part that writes is made once: never again behind the caller's back.
  auto reply = call(message, c.body, Limits{time_limit(time), wait_bound()}, guard, files, fds,
                    c.only_reads ? Again::yes : Again::no);
  if (!reply) return std::unexpected(std::move(reply.error().text));
  const ojson& h = reply->header;
  if (h.value("kind", "") != "worked") return std::unexpected(h.value("error", std::string("внутренняя ошибка")));
  dispatch::WorkOutput out;
  if (auto it = h.find("answer"); it != h.end()) out.answer = nlohmann::json(*it);
  out.body = std::move(reply->body);
  return out;
}

std::expected<nlohmann::json, std::string> work(std::string_view tool, const nlohmann::json& args,
                                                std::chrono::milliseconds time, const cancel::CancelGuard* guard,
                                                const std::vector<std::string>& files) {
  auto done = work(tool, WorkCall{args, {}, {}, true}, time, guard, files);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(done->answer);
}

std::expected<vision::PreparedImage, std::string> prepare_image(const nlohmann::json& args,
                                                                const cancel::CancelGuard* guard) {
  if (in_worker()) return vision::prepare_file_image(args);
  const auto time = time_limit(kDocumentTime);
  ojson message = {{"op", "image"}, {"label", trace::thread_label()}, {"args", args}};
  const auto fds = hand_over_folders(message);
  auto reply = call(message, {}, Limits{time, wait_bound()}, guard, files_of(args), fds);
  if (!reply) return std::unexpected(std::move(reply.error().text));
  const ojson& h = reply->header;
  if (h.value("kind", "") != "image") return std::unexpected(h.value("error", std::string("внутренняя ошибка")));
  vision::PreparedImage image;
  image.encoded.bytes = std::move(reply->body);
  image.encoded.mime = h.value("mime", "");
  image.encoded.width = h.value("width", 0u);
  image.encoded.height = h.value("height", 0u);
  image.original_width = h.value("original_width", 0u);
  image.original_height = h.value("original_height", 0u);
  if (auto it = h.find("region"); it != h.end() && !it->is_null()) image.region = nlohmann::json(*it);
  image.rotate = h.value("rotate", 0);
  image.text_mode = h.value("text_mode", false);
  image.shown = h.value("shown", "");
  return image;
}

void prestart() {
  if (in_worker()) return;
  if (!worker_program()) return;
  Pool::instance()->prestart();
}

void fork_worker(const ServeOptions& options) {
  if (in_worker()) return;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  const std::uint64_t limit = address_space();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return;
  }
  if (pid == 0) {
    // The copy: a worker in a process group of its own, ended with the program, under its limit,
    // its channel on descriptor 3 and nothing of the caller's output held open.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    const rlimit space{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (!kSanitized && ::setrlimit(RLIMIT_AS, &space) != 0) ::_exit(1);
    const int channel = child_process::kLastingChannel;
    if (pair[1] == channel) {
      ::fcntl(channel, F_SETFD, 0);
    } else {
      if (::dup2(pair[1], channel) < 0) ::_exit(1);
      ::close(pair[1]);
    }
    if (pair[0] != channel) ::close(pair[0]);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      if (null > STDERR_FILENO && null != channel) ::close(null);
    }
    ::_exit(serve(options));
  }
  ::setpgid(pid, pid);
  ::close(pair[1]);
  Pool::instance()->adopt(Worker{pid, pair[0], limit, false, Place::now()});
}

void serve_from_self() {
  std::lock_guard lock(settings().mutex);
  settings().self = true;
}

namespace test_hooks {

void set_program(fs::path path) {
  {
    std::lock_guard lock(settings().mutex);
    if (path.empty()) settings().program.reset();
    else settings().program = std::move(path);
  }
  // A worker of the program before, waiting or still being started off a call's path, is not lent
  // to the next call.
  Pool::instance()->drop_idle();
}

void set_limits(std::optional<std::uint64_t> space, std::optional<std::chrono::milliseconds> time) {
  std::lock_guard lock(settings().mutex);
  settings().address_space = space;
  settings().time = time;
}

void set_wait(std::optional<std::chrono::milliseconds> wait) {
  std::lock_guard lock(settings().mutex);
  settings().wait = wait;
}

LastCall last_call() {
  std::lock_guard lock(settings().mutex);
  return settings().last_call;
}

unsigned started() { return Pool::instance()->started(); }
unsigned idle() { return Pool::instance()->idle(); }
pid_t idle_pid() { return Pool::instance()->idle_pid(); }
std::vector<pid_t> lent_pids() { return Pool::instance()->lent(); }
void drop_idle() { Pool::instance()->drop_idle(); }

}  // namespace test_hooks

}  // namespace velora_tools::reader_worker
