#include "velora_lib/wake_word/service.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "velora_lib/i18n.hpp"
#include "velora_lib/panel.hpp"
#include "velora_lib/wake_word/features.hpp"
#include "velora_lib/wake_word/policy.hpp"
#include "velora_platform/desktop_entry.hpp"
#include "velora_platform/shell.hpp"
#include "velora_tools/trace.hpp"
#include "voice/wake_word/number_text.hpp"

namespace velora_lib::wake_word::service {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {
ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

constexpr std::size_t kBufferRoom = 32000;
constexpr std::size_t kWindow = features::kWindowSamples;
constexpr auto kReceiveTimeout = std::chrono::milliseconds(250);
constexpr std::uint64_t kTelemetryIntervalMs = 250;
}  // namespace

ordered_json to_json(const WakeWordStatus& s) {
  ordered_json j;
  j["state"] = s.state;
  j["message"] = opt(s.message);
  j["deviceId"] = opt(s.device_id);
  j["deviceName"] = opt(s.device_name);
  j["lastScore"] = s.last_score ? ordered_json(number_text::json_number(*s.last_score)) : ordered_json(nullptr);
  return j;
}

WakeWordStatus disabled_status() { return WakeWordStatus{}; }

ordered_json to_json(const WakeTelemetry& t) {
  ordered_json j;
  j["score"] = number_text::json_number(t.score);
  j["rmsDbfs"] = number_text::json_number(t.rms_dbfs);
  j["threshold"] = number_text::json_number(t.threshold);
  j["votes"] = t.votes;
  j["voteWindow"] = t.vote_window;
  return j;
}

ordered_json to_json(const WakeEvent& e) {
  ordered_json j;
  j["score"] = number_text::json_number(e.score);
  j["occurredAtMs"] = e.occurred_at_ms;
  j["deviceId"] = opt(e.device_id);
  return j;
}

float level_dbfs(std::span<const float> window) {
  if (window.empty()) return -120.0f;
  float sum = 0.0f;
  for (float s : window) sum += s * s;
  float mean = sum / static_cast<float>(window.size());
  if (!(mean > 0.0f)) return -120.0f;
  return std::max(10.0f * std::log10(mean), -120.0f);
}

Host program_host() {
  Host h;
  h.config_dir = [] { return velora_platform::desktop::app_config_dir(); };
  h.resource_dir = [] { return velora_platform::desktop::resource_dir(); };
  h.emit = events::emit_all;
  h.post = [](std::function<void()> fn) { velora_platform::Shell::post(std::move(fn)); };
  h.panel_visible = [] { return panel::panel_visible(panel::platform::windows()); };
  h.raise_main = [] {
    auto& ws = panel::platform::windows();
    if (!ws.exists("main")) return;
    (void)ws.show("main");
    (void)ws.unminimize("main");
    (void)ws.focus("main");
  };
  h.english = [] { return i18n::current() == i18n::Language::English; };
  return h;
}

Detector program_detector() {
  Detector d;
  d.audio = &audio::portaudio_facility();
  d.load_model = [](const fs::path& runtime, const fs::path& model) -> std::expected<std::unique_ptr<model::Scorer>, std::string> {
    auto m = model::WakeWordModel::load(runtime, model);
    if (!m) return std::unexpected(m.error());
    return std::unique_ptr<model::Scorer>(std::move(*m));
  };
  return d;
}

// ---- files ----

std::expected<fs::path, std::string> settings_path(const Host& host) {
  auto dir = host.config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "wake-word.json";
}

std::expected<Resources, std::string> resource_paths(const Host& host) {
  auto dir = host.resource_dir();
  if (!dir) return std::unexpected(dir.error());
  auto pick = [&](const char* var, const char* file) {
    if (const char* v = std::getenv(var)) return fs::path(v);  // set counts, even when empty
    return *dir / "wakeword" / file;
  };
  Resources r{pick("VELORA_WAKEWORD_MODEL_PATH", "velora-kws-v1.onnx"),
              pick("VELORA_WAKEWORD_METADATA_PATH", "velora-kws-v1.metadata.json"),
              pick("VELORA_ONNXRUNTIME_PATH", "libonnxruntime.so.1")};
  auto regular = [](const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
  };
  if (!regular(r.model)) return std::unexpected("Wake-word model not found: " + r.model.string());
  if (!regular(r.metadata)) return std::unexpected("Wake-word metadata not found: " + r.metadata.string());
  if (!regular(r.runtime)) return std::unexpected("ONNX Runtime not found: " + r.runtime.string());
  return r;
}

std::expected<metadata::RuntimeConfig, std::string> runtime_config(const Host& host) {
  auto paths = resource_paths(host);
  if (!paths) return std::unexpected(paths.error());
  auto m = metadata::WakeWordMetadata::load(paths->metadata);
  if (!m) return std::unexpected(m.error());
  return m->runtime;
}

bool always_logs() {
  static const bool value = [] {
    const char* v = std::getenv("VELORA_WAKEWORD_LOG");
    return v && (std::string_view(v) == "1" || std::string_view(v) == "true");
  }();
  return value;
}

void update_status(const Host& host, SharedStatus& shared, const WakeWordStatus& status) {
  {
    std::lock_guard lock(shared.mutex);
    shared.status = status;
  }
  if (host.emit) host.emit("wake-word-status", to_json(status));
}

// ---- the capture ----

std::expected<void, std::string> capture_loop(const Host& host, const CaptureArgs& args) {
  auto meta = metadata::WakeWordMetadata::load(args.resources.metadata);
  if (!meta) return std::unexpected(meta.error());
  auto model = args.detector.load_model(args.resources.runtime, args.resources.model);
  if (!model) return std::unexpected(model.error());
  auto opened = args.detector.audio->open(args.device_id, host.english && host.english(), args.channel);
  if (!opened) return std::unexpected(opened.error());
  WakeWordStatus listening;
  listening.state = "listening";
  listening.device_id = opened->id;
  listening.device_name = opened->name;
  update_status(host, *args.status, listening);
  auto resampler = audio::StreamingResampler::create(opened->sample_rate);
  if (!resampler) return std::unexpected(resampler.error());

  std::deque<float> buffer;  // at most 32,000 samples, oldest first
  features::LogMelExtractor extractor;
  policy::DetectionPolicy votes(meta->runtime);
  const std::size_t stride = std::max<std::uint64_t>(meta->runtime.stride_ms * 16, 1);
  std::size_t since_stride = 0;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t next_telemetry = 0;
  std::vector<float> window(kWindow);
  auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };

  auto infer = [&]() -> std::expected<void, std::string> {
    std::copy(buffer.end() - static_cast<long>(kWindow), buffer.end(), window.begin());
    auto feats = extractor.compute(window);
    if (!feats) return std::unexpected(feats.error());
    auto score = (*model)->score(std::move(*feats));
    if (!score) return std::unexpected(score.error());
    {
      std::lock_guard lock(args.status->mutex);
      args.status->status.last_score = *score;
    }
    std::optional<float> override_value;
    {
      std::lock_guard lock(args.live->override_mutex);
      override_value = args.live->threshold_override;
    }
    float threshold = metadata::effective_threshold(meta->runtime.default_threshold,
                                                    args.live->sensitivity.load(std::memory_order_relaxed), override_value);
    std::uint64_t now = elapsed_ms();
    auto seen = votes.observe(now, *score, threshold);
    WakeTelemetry t{*score, level_dbfs(window), threshold, seen.votes, seen.vote_window};
    if (args.live->log_inferences.load(std::memory_order_relaxed) || always_logs())
      velora_tools::trace::note("wakeword", fmt::format("rms_dbfs={:.1f} score={:.5f} threshold={:.6f} votes={}/{}",
                                                        t.rms_dbfs, t.score, t.threshold, t.votes, t.vote_window));
    if (args.live->diagnostics.load(std::memory_order_relaxed) && now >= next_telemetry) {
      next_telemetry = now > std::numeric_limits<std::uint64_t>::max() - kTelemetryIntervalMs
                           ? std::numeric_limits<std::uint64_t>::max()
                           : now + kTelemetryIntervalMs;
      if (host.emit) host.emit("wake-word-telemetry", to_json(t));
    }
    if (seen.fired) {
      WakeEvent e{*score, elapsed_ms(), opened->id};
      // The capture thread never waits on the main thread: a settings change holds the service's
      // lock there while it joins this thread. One closure asks the panel, raises "main" unless
      // the panel is on screen, then tells the pages.
      auto payload = to_json(e);
      auto deliver = [host, payload] {
        if (!(host.panel_visible && host.panel_visible()) && host.raise_main) host.raise_main();
        if (host.emit) host.emit("wake-word-detected", payload);
      };
      if (host.post) host.post(deliver);
      else deliver();
    }
    return {};
  };

  for (;;) {
    audio::AudioMessage message;
    if (args.channel->receive_for(kReceiveTimeout, message) == audio::CaptureChannel::Received::Timeout) continue;
    if (message.kind == audio::AudioMessage::Kind::Stop) return {};
    if (message.kind == audio::AudioMessage::Kind::Error) return std::unexpected(message.error);
    auto resampled = resampler->push(message.samples);
    if (!resampled) return std::unexpected(resampled.error());
    for (float sample : *resampled) {
      if (buffer.size() == kBufferRoom) buffer.pop_front();
      buffer.push_back(sample);
      if (++since_stride >= stride) {
        if (buffer.size() >= kWindow) {
          if (auto r = infer(); !r) return r;
        } else {
          votes.clear();
        }
        since_stride = 0;
      }
    }
  }
}

std::expected<void, std::string> start_capture(const Host& host, Controller& c) {
  auto paths = resource_paths(host);
  if (!paths) return std::unexpected(paths.error());
  auto channel = std::make_shared<audio::CaptureChannel>(32);
  WakeWordStatus starting;
  starting.state = "starting";
  update_status(host, *c.status, starting);
  CaptureArgs args{c.settings.device_id, c.live, *paths, c.status, channel, c.detector};
  try {
    std::thread thread([host, args] {
      velora_tools::trace::set_thread_label("velora-wake-word");
      pthread_setname_np(pthread_self(), "velora-wake-wor");  // the kernel keeps 15 characters
      auto r = capture_loop(host, args);
      args.channel->close_receiver();
      if (!r) {
        WakeWordStatus failed;
        failed.state = "error";
        failed.message = r.error();
        update_status(host, *args.status, failed);
      }
    });
    c.capture = RunningCapture{channel, std::move(thread)};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void stop_capture(Controller& c) {
  if (!c.capture) return;
  auto capture = std::move(*c.capture);
  c.capture.reset();
  capture.channel->send(audio::AudioMessage{audio::AudioMessage::Kind::Stop, {}, {}});
  if (capture.thread.joinable()) capture.thread.join();
}

// ---- the service ----

WakeWordService::WakeWordService(Host host) : host_(std::move(host)) {}

WakeWordService::~WakeWordService() {
  std::lock_guard lock(mutex_);
  if (controller_) stop_capture(*controller_);
}

WakeWordStatus WakeWordService::status() {
  std::lock_guard lock(mutex_);
  if (!controller_) return disabled_status();
  std::lock_guard status_lock(controller_->status->mutex);
  return controller_->status->status;
}

config::WakeWordSettings WakeWordService::settings_or_saved() {
  {
    std::lock_guard lock(mutex_);
    if (controller_) return controller_->settings;
  }
  auto path = settings_path(host_);
  return path ? config::load_settings(*path) : config::WakeWordSettings{};
}

std::expected<WakeWordStatus, std::string> WakeWordService::update_settings(config::WakeWordSettings s) {
  s.sensitivity = std::min<std::uint8_t>(s.sensitivity, 100);
  if (s.threshold_override) {
    float v = *s.threshold_override;
    if (!std::isfinite(v) || v < 0.5f || v > 0.9999f)
      return std::unexpected(fmt::format("Порог {} вне диапазона {}–{}", number_text::plain(v), number_text::plain(0.5f),
                                         number_text::plain(0.9999f)));
  }
  std::lock_guard lock(mutex_);
  if (!controller_) {
    auto path = settings_path(host_);
    if (!path) return std::unexpected(path.error());
    if (auto saved = config::save_settings(*path, s); !saved) return std::unexpected(saved.error());
    return disabled_status();
  }
  auto& c = *controller_;
  bool restart = s.enabled != c.settings.enabled || s.device_id != c.settings.device_id;
  c.settings = s;
  c.live->sensitivity.store(s.sensitivity, std::memory_order_relaxed);
  {
    std::lock_guard o(c.live->override_mutex);
    c.live->threshold_override = s.threshold_override;
  }
  c.live->log_inferences.store(s.log_inferences, std::memory_order_relaxed);
  if (auto saved = config::save_settings(c.settings_path, s); !saved) return std::unexpected(saved.error());
  if (restart) {
    stop_capture(c);
    if (s.enabled) {
      if (auto started = start_capture(host_, c); !started) return std::unexpected(started.error());
    } else {
      update_status(host_, *c.status, disabled_status());
    }
  }
  std::lock_guard status_lock(c.status->mutex);
  return c.status->status;
}

void WakeWordService::set_diagnostics(bool enabled) {
  std::lock_guard lock(mutex_);
  if (controller_) controller_->live->diagnostics.store(enabled, std::memory_order_relaxed);
}

std::expected<void, std::string> WakeWordService::arm(Detector detector) {
  auto path = settings_path(host_);
  if (!path) return std::unexpected(path.error());
  auto saved = config::load_settings(*path);
  std::lock_guard lock(mutex_);
  if (controller_) return {};
  Controller c;
  c.settings_path = *path;
  c.settings = saved;
  c.settings.sensitivity = std::min<std::uint8_t>(c.settings.sensitivity, 100);
  c.detector = std::move(detector);
  c.live->sensitivity.store(c.settings.sensitivity);
  c.live->threshold_override = c.settings.threshold_override;
  c.live->log_inferences.store(c.settings.log_inferences);
  controller_.emplace(std::move(c));
  if (controller_->settings.enabled) return start_capture(host_, *controller_);
  return {};
}

void wake_word_set_diagnostics(WakeWordService& service, bool enabled) { service.set_diagnostics(enabled); }

void register_commands(ipc::Router& router) {
  auto need = ipc::needs<WakeWordService>("service");
  router.handle(
      "wake_word_get_status",
      [](const ipc::Call& call) -> ipc::Result { return to_json(call.states.get<WakeWordService>()->status()); },
      {need});
  router.handle(
      "wake_word_get_settings",
      [](const ipc::Call& call) -> ipc::Result {
        return config::to_json(call.states.get<WakeWordService>()->settings_or_saved());
      },
      {need});
  router.handle(
      "wake_word_set_settings",
      [](const ipc::Call& call) -> ipc::Result {
        auto settings = config::from_json(call.args["settings"]);
        if (!settings)
          return std::unexpected(nlohmann::json(ipc::invalid_args_text("settings", call.spec.name, settings.error())));
        auto status = call.states.get<WakeWordService>()->update_settings(std::move(*settings));
        if (!status) return std::unexpected(nlohmann::json(status.error()));
        return to_json(*status);
      },
      {need});
  router.handle(
      "wake_word_get_metadata",
      [](const ipc::Call& call) -> ipc::Result {
        auto r = runtime_config(call.states.get<WakeWordService>()->host());
        if (!r) return std::unexpected(nlohmann::json(r.error()));
        return metadata::to_json(*r);
      },
      {need});
  router.handle("wake_word_list_microphones", [](const ipc::Call&) -> ipc::Result {
    auto list = config::microphones();
    if (!list) return std::unexpected(nlohmann::json(list.error()));
    nlohmann::json out = nlohmann::json::array();
    for (const auto& m : *list) out.push_back(nlohmann::json::parse(config::to_json(m).dump()));
    return out;
  });
  router.handle(
      "wake_word_set_diagnostics",
      [](const ipc::Call& call) -> ipc::Result {
        wake_word_set_diagnostics(*call.states.get<WakeWordService>(), call.args["enabled"].get<bool>());
        return nullptr;
      },
      {need});
}

}  // namespace velora_lib::wake_word::service

namespace velora_lib::wake_word::config {
std::expected<std::vector<MicrophoneInfo>, std::string> microphones() { return audio::portaudio_facility().microphones(); }
}  // namespace velora_lib::wake_word::config
