#pragma once
// The shared async run time: worker threads for asynchronous commands and a blocking pool for
// work that waits (dialogs, files, network, tools). Started on first use, never stopped.

#include <functional>

namespace velora_lib::runtime {

// Runs `fn` on an async worker thread.
void spawn(std::function<void()> fn);
// Runs `fn` on the blocking pool.
void spawn_blocking(std::function<void()> fn);

}  // namespace velora_lib::runtime
