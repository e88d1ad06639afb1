#pragma once
// The wake-word service: the settings the pages read and save, the status they follow, and, once
// a controller is made, the capture thread "velora-wake-word" that listens, scores and votes.
// The program registers it empty: its commands read and save the settings and answer "disabled".

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "velora_lib/events.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_lib/wake_word/audio.hpp"
#include "velora_lib/wake_word/config.hpp"
#include "velora_lib/wake_word/metadata.hpp"
#include "velora_lib/wake_word/model.hpp"

namespace velora_lib::wake_word::service {

struct WakeWordStatus {
  std::string state = "disabled";  // "disabled", "starting", "listening", "error"
  std::optional<std::string> message;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  std::optional<float> last_score;
};
nlohmann::ordered_json to_json(const WakeWordStatus& status);
WakeWordStatus disabled_status();

struct WakeTelemetry {
  float score = 0;
  float rms_dbfs = 0;
  float threshold = 0;
  std::uint64_t votes = 0;
  std::uint64_t vote_window = 0;
};
nlohmann::ordered_json to_json(const WakeTelemetry& t);

struct WakeEvent {
  float score = 0;
  std::uint64_t occurred_at_ms = 0;
  std::optional<std::string> device_id;
};
nlohmann::ordered_json to_json(const WakeEvent& e);

// Level of a window in dBFS: 10 log10 of the mean square, floored at -120.
float level_dbfs(std::span<const float> window);

// What the service needs of the window shell. The program's: the configuration and resource
// folders, emit to every window, post to the main thread, the panel's visibility and raising
// "main" (both on the main thread).
struct Host {
  std::function<std::expected<std::filesystem::path, std::string>()> config_dir;
  std::function<std::expected<std::filesystem::path, std::string>()> resource_dir;
  events::Emit emit;
  std::function<void(std::function<void()>)> post;
  std::function<bool()> panel_visible;
  std::function<void()> raise_main;
  std::function<bool()> english;
};
Host program_host();

// What an armed detector captures and scores with.
struct Detector {
  audio::AudioFacility* audio = nullptr;
  model::Loader load_model;
};
Detector program_detector();

struct Resources {
  std::filesystem::path model;
  std::filesystem::path metadata;
  std::filesystem::path runtime;
};
std::expected<std::filesystem::path, std::string> settings_path(const Host& host);
std::expected<Resources, std::string> resource_paths(const Host& host);
std::expected<metadata::RuntimeConfig, std::string> runtime_config(const Host& host);

// VELORA_WAKEWORD_LOG exactly "1" or "true", read once.
bool always_logs();

struct LiveControls {
  std::mutex override_mutex;
  std::optional<float> threshold_override;
  std::atomic<std::uint8_t> sensitivity{50};
  std::atomic<bool> log_inferences{false};
  std::atomic<bool> diagnostics{false};
};

struct SharedStatus {
  std::mutex mutex;
  WakeWordStatus status;
};

// Stores the status under its lock, releases it, then emits "wake-word-status".
void update_status(const Host& host, SharedStatus& shared, const WakeWordStatus& status);

struct RunningCapture {
  std::shared_ptr<audio::CaptureChannel> channel;
  std::thread thread;
};

struct Controller {
  std::optional<RunningCapture> capture;
  std::filesystem::path settings_path;
  config::WakeWordSettings settings;
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  std::shared_ptr<LiveControls> live = std::make_shared<LiveControls>();
  Detector detector;
};

std::expected<void, std::string> start_capture(const Host& host, Controller& controller);
void stop_capture(Controller& controller);

struct CaptureArgs {
  std::optional<std::string> device_id;
  std::shared_ptr<LiveControls> live;
  Resources resources;
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<audio::CaptureChannel> channel;
  Detector detector;
};
std::expected<void, std::string> capture_loop(const Host& host, const CaptureArgs& args);

class WakeWordService {
 public:
  explicit WakeWordService(Host host);
  ~WakeWordService();
  WakeWordService(const WakeWordService&) = delete;
  WakeWordService& operator=(const WakeWordService&) = delete;

  WakeWordStatus status();
  config::WakeWordSettings settings_or_saved();
  std::expected<WakeWordStatus, std::string> update_settings(config::WakeWordSettings settings);
  void set_diagnostics(bool enabled);

  // Arms the detector from the saved settings (sensitivity at most 100), starting a capture when
  // they say enabled. Nothing in the program calls this: the service ships without a model.
  std::expected<void, std::string> arm(Detector detector);

  const Host& host() const { return host_; }

 private:
  Host host_;
  std::mutex mutex_;
  std::optional<Controller> controller_;
};

void wake_word_set_diagnostics(WakeWordService& service, bool enabled);

// wake_word_get_status, _get_settings, _set_settings, _get_metadata, _list_microphones,
// _set_diagnostics.
void register_commands(ipc::Router& router);

}  // namespace velora_lib::wake_word::service

namespace velora_lib::wake_word {
using service::wake_word_set_diagnostics;
}
