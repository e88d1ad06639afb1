#pragma once
// Keep-awake: while the phone remote wants it and the computer runs on mains power, an inhibitor
// keeps the session from idling into sleep (a sleeping computer drops the relay socket). Once
// wanted, a thread re-applies the rule every 30 s, so plugging in or out needs no call.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "velora_lib/ipc.hpp"

namespace velora_lib::keep_awake {

enum class Power { Ac, Battery, Unknown };
const char* power_text(Power p);  // "ac", "battery", "unknown"

namespace platform {

// One held inhibitor: the descriptor logind gave; closing it releases the inhibition.
struct Assertion {
  int fd = -1;
};

class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::expected<Assertion, std::string> take(const std::string& name) = 0;
  virtual void release(Assertion assertion) = 0;
  virtual Power power_source() = 0;
};

// From a power-supply folder laid out like /sys/class/power_supply: a mains supply online is
// "ac"; else a battery or UPS is "battery"; a folder with no supply at all is a desktop on mains
// ("ac"); a missing folder, or mains supplies all offline with nothing else, is "unknown".
Power power_source_at(const std::filesystem::path& root);

// logind's "idle" inhibitor over the system bus (`bus_address` empty: the system bus), and the
// power source from /sys/class/power_supply.
std::unique_ptr<Platform> linux_platform(std::string bus_address = {},
                                         std::filesystem::path power_root = "/sys/class/power_supply");

}  // namespace platform

struct KeepAwakeStatus {
  bool wanted = false;
  bool holding = false;
  Power power = Power::Unknown;
};
nlohmann::ordered_json to_json(const KeepAwakeStatus& status);  // {"wanted", "holding", "power"}

class KeepAwake {
 public:
  explicit KeepAwake(std::unique_ptr<platform::Platform> platform,
                     std::chrono::milliseconds interval = std::chrono::seconds(30));
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  KeepAwakeStatus remote_keep_awake(std::optional<bool> wanted);
  bool thread_started() const;

 private:
  struct Shared;
  void apply_locked();
  std::shared_ptr<Shared> shared_;
};

// The process's (on the real platform).
KeepAwake& process_keep_awake();

void register_commands(ipc::Router& router);

}  // namespace velora_lib::keep_awake
