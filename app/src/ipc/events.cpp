#include "velora_lib/events.hpp"

#include "velora_lib/app_process.hpp"

namespace velora_lib::events {

void emit_all(const std::string& event, const nlohmann::json& payload) {
  velora_platform::Shell::post([event, payload] {
    if (auto* s = shell::current()) s->emit(std::nullopt, event, payload);
  });
}

}  // namespace velora_lib::events
