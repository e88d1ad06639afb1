#pragma once
// The cancellation registry: one entry per call id. A stop marks the entry, wakes one waiter and
// kills the child process group attached to it; long-running work polls its guard. A stop that
// arrives before the call registers is kept, so the call starts cancelled.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velora_tools::cancel {

using Clock = std::chrono::steady_clock;

// A one-permit notifier: a notify with no waiter is stored for the next wait.
class Notifier {
 public:
  void notify_one();
  // Waits for the permit (consuming it); false when the timeout passed first.
  bool wait_for(std::chrono::milliseconds timeout);
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
};

struct Entry {
  std::optional<pid_t> child;
  Clock::time_point created;
  std::shared_ptr<Notifier> notifier;
  bool cancelled = false;
  bool active = false;
  // Run once by the cancel that marks the entry, so a waiting side needs no thread of its own.
  std::function<void()> on_cancel;
};

// What a tool answers when a stop ended it part-way (nothing it was writing is left behind).
inline constexpr const char* kStoppedText = "Выполнение остановлено пользователем";

// Entries that are inactive and at least this old are purged at every register and cancel.
inline constexpr std::chrono::seconds kStaleAfter{300};

class CancelGuard;

// A shared handle: copies see one registry.
class CancelState {
 public:
  CancelState();
  // For tests: the monotonic clock used for entry ages.
  explicit CancelState(std::function<Clock::time_point()> now);

  // `register` is a keyword in C++, hence the name. The guard is shared between the side that
  // waits for the call and the thread that runs it; its entry goes when the last holder lets go.
  std::shared_ptr<CancelGuard> register_call(std::string call_id) const;

  // Marks the id cancelled (creating an inactive entry when nobody registered it), wakes one
  // waiter and kills the attached child's process group. Never fails.
  void cancel(std::string_view call_id) const;

  // Number of entries, for tests and diagnostics.
  std::size_t entry_count() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

class CancelGuard {
 public:
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  ~CancelGuard();

  const std::string& call_id() const { return call_id_; }

  // The entry's cancelled flag; false when the entry is gone.
  bool is_cancelled() const;

  // Blocks until the call is cancelled (true at once when it already is) or the timeout passes
  // (false). Only one side per call should wait this way: a cancel wakes one waiter.
  bool wait_cancelled(std::chrono::milliseconds timeout) const;
  void wait_cancelled() const;

  // Event form of the wait: `hook` runs once when the call is cancelled, at once on this thread
  // when it already is, otherwise on the thread of the cancel (outside the registry lock). One
  // hook per entry, like one waiter: a second replaces the first. Nothing runs when the entry is
  // gone or never cancelled; the hook goes with the entry.
  void on_cancelled(std::function<void()> hook) const;

  // Records the child of the call. False when the call is already cancelled: the caller must
  // kill the child itself. True (and nothing recorded) when the entry is gone.
  bool attach_child(pid_t pid) const;
  void detach_child() const;

 private:
  friend class CancelState;
  CancelGuard(std::string call_id, std::shared_ptr<CancelState::Inner> registry, std::shared_ptr<Notifier> notifier);

  std::string call_id_;
  std::shared_ptr<CancelState::Inner> registry_;
  std::shared_ptr<Notifier> notifier_;
};

using CancelGuardPtr = std::shared_ptr<CancelGuard>;

// While it lives, the calling thread runs for the call of `guard`: a writer deep below a tool (the
// one that puts a file in place, the backup store's copy) sees that call's stop without every layer
// handing the guard down. The dispatcher and the router open one for each call. A scope without a
// guard is work no stop may cut short: a stopped call's undo of what it had done runs to its end.
class CallScope {
 public:
  explicit CallScope(CancelGuardPtr guard);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  CancelGuardPtr previous_;
};

// The guard of the call this thread runs for; null outside every call.
const CancelGuardPtr& current_call();

// Whether `guard`'s call was stopped; without a guard, whether the call this thread runs for was.
// Every writer asks it between its pieces and right before it puts anything in place.
bool stopped(const CancelGuardPtr& guard = nullptr);

namespace test_hooks {
// Runs at the start of every stopped() of any thread (empty: none), so a test can stop a call at
// each place a writer looks, one after the other.
void set_on_look(std::function<void()> hook);
}  // namespace test_hooks

// SIGKILL to the process group `pid`, to the process itself and to every descendant of it, also
// those in process groups or sessions of their own. Ids of 0 or below are ignored; signal errors
// are ignored.
void kill_tree(pid_t pid);

}  // namespace velora_tools::cancel
