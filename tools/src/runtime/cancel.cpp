#include "velora_tools/cancel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/proc_stat.hpp"

namespace velora_tools::cancel {

void Notifier::notify_one() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  cv_.notify_one();
}

bool Notifier::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return permit_; })) return false;
  permit_ = false;
  return true;
}

void Notifier::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return permit_; });
  permit_ = false;
}

struct CancelState::Inner {
  std::function<Clock::time_point()> now;
  mutable std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;

  Entry make_entry() const { return Entry{std::nullopt, now(), std::make_shared<Notifier>(), false, false, {}}; }

  // Caller holds the mutex.
  void purge_stale() {
    auto t = now();
    for (auto it = entries.begin(); it != entries.end();) {
      const Entry& e = it->second;
      if (!e.active && t >= e.created && std::chrono::duration_cast<std::chrono::seconds>(t - e.created) >= kStaleAfter) {
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
};

CancelState::CancelState() : CancelState([] { return Clock::now(); }) {}

CancelState::CancelState(std::function<Clock::time_point()> now) : inner_(std::make_shared<Inner>()) {
  inner_->now = std::move(now);
}

std::shared_ptr<CancelGuard> CancelState::register_call(std::string call_id) const {
  std::shared_ptr<Notifier> notifier;
  {
    std::lock_guard lock(inner_->mutex);
    inner_->purge_stale();
    auto it = inner_->entries.find(call_id);
    if (it == inner_->entries.end()) it = inner_->entries.emplace(call_id, inner_->make_entry()).first;
    it->second.active = true;
    notifier = it->second.notifier;
  }
  return std::shared_ptr<CancelGuard>(new CancelGuard(std::move(call_id), inner_, std::move(notifier)));
}

void CancelState::cancel(std::string_view call_id) const {
  std::optional<pid_t> child;
  std::shared_ptr<Notifier> notifier;
  std::function<void()> hook;
  {
    std::lock_guard lock(inner_->mutex);
    inner_->purge_stale();
    std::string key(call_id);
    auto it = inner_->entries.find(key);
    if (it == inner_->entries.end()) it = inner_->entries.emplace(key, inner_->make_entry()).first;
    it->second.cancelled = true;
    notifier = it->second.notifier;
    child = it->second.child;
    it->second.child.reset();
    hook = std::exchange(it->second.on_cancel, nullptr);
  }
  // Signals and the hook go out after the lock is released.
  notifier->notify_one();
  if (hook) hook();
  if (child && *child > 0) kill_tree(*child);
}

std::size_t CancelState::entry_count() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->entries.size();
}

CancelGuard::CancelGuard(std::string call_id, std::shared_ptr<CancelState::Inner> registry,
                         std::shared_ptr<Notifier> notifier)
    : call_id_(std::move(call_id)), registry_(std::move(registry)), notifier_(std::move(notifier)) {}

CancelGuard::~CancelGuard() {
  std::lock_guard lock(registry_->mutex);
  registry_->entries.erase(call_id_);
}

bool CancelGuard::is_cancelled() const {
  std::lock_guard lock(registry_->mutex);
  auto it = registry_->entries.find(call_id_);
  return it != registry_->entries.end() && it->second.cancelled;
}

bool CancelGuard::wait_cancelled(std::chrono::milliseconds timeout) const {
  if (is_cancelled()) return true;
  return notifier_->wait_for(timeout);
}

void CancelGuard::wait_cancelled() const {
  if (is_cancelled()) return;
  notifier_->wait();
}

void CancelGuard::on_cancelled(std::function<void()> hook) const {
  {
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->entries.find(call_id_);
    if (it == registry_->entries.end()) return;
    if (!it->second.cancelled) {
      it->second.on_cancel = std::move(hook);
      return;
    }
  }
  if (hook) hook();
}

bool CancelGuard::attach_child(pid_t pid) const {
  std::lock_guard lock(registry_->mutex);
  auto it = registry_->entries.find(call_id_);
  if (it == registry_->entries.end()) return true;
  if (it->second.cancelled) return false;
  it->second.child = pid;
  return true;
}

void CancelGuard::detach_child() const {
  std::lock_guard lock(registry_->mutex);
  auto it = registry_->entries.find(call_id_);
  if (it != registry_->entries.end()) it->second.child.reset();
}

namespace {

thread_local CancelGuardPtr t_call;

}  // namespace

CallScope::CallScope(CancelGuardPtr guard) : previous_(std::exchange(t_call, std::move(guard))) {}

CallScope::~CallScope() { t_call = std::move(previous_); }

const CancelGuardPtr& current_call() { return t_call; }

namespace {

std::atomic<bool> g_look_hooked{false};

std::mutex& look_hook_mutex() {
  static std::mutex m;
  return m;
}

std::function<void()>& look_hook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

void test_hooks::set_on_look(std::function<void()> hook) {
  std::lock_guard lock(look_hook_mutex());
  g_look_hooked = static_cast<bool>(hook);
  look_hook() = std::move(hook);
}

bool stopped(const CancelGuardPtr& guard) {
  if (g_look_hooked.load(std::memory_order_relaxed)) {
    std::function<void()> hook;
    {
      std::lock_guard lock(look_hook_mutex());
      hook = look_hook();
    }
    if (hook) hook();
  }
  const CancelGuardPtr& which = guard ? guard : t_call;
  return which && which->is_cancelled();
}

namespace {

// Every process's parent, read from /proc.
std::unordered_map<pid_t, pid_t> parent_links_from_proc() {
  std::unordered_map<pid_t, pid_t> out;
  proc::each_process([&](const proc::ProcStat& stat) { out[stat.pid] = stat.parent; });
  return out;
}

}  // namespace

void kill_tree(pid_t pid) {
  if (pid <= 0) return;
  // A program may start helpers in process groups of their own (a browser does), which a signal to
  // the group misses and which would live on under init. So the group is frozen first, then every
  // descendant is found by its parent links and frozen too (a stopped process forks nothing new),
  // until no new one turns up; then all of them are killed.
  ::kill(-pid, SIGSTOP);
  ::kill(pid, SIGSTOP);
  std::unordered_set<pid_t> found{pid};
  for (int round = 0; round < 8; ++round) {
    bool grew = false;
    const auto links = parent_links_from_proc();
    for (bool again = true; again;) {
      again = false;
      for (const auto& [child, parent] : links) {
        if (found.count(parent) && !found.count(child)) {
          found.insert(child);
          ::kill(child, SIGSTOP);
          again = grew = true;
        }
      }
    }
    if (!grew) break;
  }
  ::kill(-pid, SIGKILL);
  for (pid_t p : found) ::kill(p, SIGKILL);
}

}  // namespace velora_tools::cancel
