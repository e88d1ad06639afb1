#pragma once
// Stops a call at one of the places its writers look at the call's stop (cancel::stopped), counted
// on the test's own thread from 1: a test runs the same call once for each place, so a stop between
// any two pieces and right before the result is put in place are all tried. What another call does
// meanwhile (`meanwhile`) runs at that place first, on a thread of its own, to its end; with `stop`
// false it is all that happens there.

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "velora_tools/cancel.hpp"

namespace velora_testing {

class StopAtLook {
 public:
  // `at` 0: never stops, only counts (the looks of a call that runs to its end).
  StopAtLook(velora_tools::cancel::CancelState state, std::string call_id, std::size_t at,
             std::function<void()> meanwhile = {}, bool stop = true)
      : thread_(std::this_thread::get_id()) {
    velora_tools::cancel::test_hooks::set_on_look(
        [this, state = std::move(state), call_id = std::move(call_id), at, meanwhile = std::move(meanwhile), stop] {
          if (std::this_thread::get_id() != thread_ || ++looks_ != at) return;
          if (meanwhile) std::thread(meanwhile).join();
          if (stop) state.cancel(call_id);
        });
  }
  ~StopAtLook() { velora_tools::cancel::test_hooks::set_on_look({}); }
  StopAtLook(const StopAtLook&) = delete;
  StopAtLook& operator=(const StopAtLook&) = delete;

  std::size_t looks() const { return looks_; }

 private:
  std::thread::id thread_;
  std::size_t looks_ = 0;
};

}  // namespace velora_testing
