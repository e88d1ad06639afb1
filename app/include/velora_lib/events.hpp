#pragma once
// Events to the pages from any thread.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace velora_lib::events {

// Sends an event to every window; the shell's loop delivers it. Nothing when the shell is not
// running. Never waits.
void emit_all(const std::string& event, const nlohmann::json& payload);

// How a service hands its events on (`emit_all` in the program, a recorder in tests).
using Emit = std::function<void(const std::string& event, const nlohmann::json& payload)>;

}  // namespace velora_lib::events
