#pragma once
// Managed state: one shared instance per type, registered once at start-up and fetched by type by
// commands and callbacks. Plain C++ (no GTK), so it is tested headless.

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>

namespace velora_lib::state {

template <typename T>
std::string type_name() {
  int status = 0;
  char* d = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : typeid(T).name();
  std::free(d);
  return out;
}

// Ends the process with a message: a programming error of start-up, not a user-visible failure.
[[noreturn]] void abort_with(const std::string& message);

class Registry {
 public:
  // Registers `value` for its type; a second registration of one type ends the process with
  // "state for type '{}' is already being managed".
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = items_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(value, value.get()));
    if (!inserted) abort_with("state for type '" + type_name<T>() + "' is already being managed");
  }

  // The instance of T, or nullptr when none is registered.
  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The instance of T; a type never registered ends the process with
  // "state() called before manage() for {}".
  template <typename T>
  std::shared_ptr<T> get() const {
    auto v = try_get<T>();
    if (!v) abort_with("state() called before manage() for " + type_name<T>());
    return v;
  }

  bool has(std::type_index type) const {
    std::lock_guard lock(mutex_);
    return items_.count(type) != 0;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> items_;
};

// The process's registry (the application's managed state).
Registry& app();

}  // namespace velora_lib::state
