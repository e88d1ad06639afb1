// The wake-word service: as shipped (empty) and armed with a WAV-fed capture source and a
// stand-in scorer, through the commands' router and directly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "velora_lib/ipc.hpp"
#include "velora_lib/wake_word/features.hpp"
#include "velora_lib/wake_word/service.hpp"
#include "velora_testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velora_lib::wake_word;
using nlohmann::json;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The shell as the service sees it: events recorded, posts queued for a "main thread" that the
// test drains, the panel's visibility and raises counted.
struct FakeShell {
  fs::path home;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> events;
  std::deque<std::function<void()>> posted;
  std::atomic<bool> panel{false};
  std::atomic<int> raises{0};
  bool inline_posts = true;

  service::Host host() {
    service::Host h;
    h.config_dir = [this]() -> std::expected<fs::path, std::string> { return home / "cfg" / "app.velora.desktop"; };
    h.resource_dir = [this]() -> std::expected<fs::path, std::string> { return home / "res"; };
    h.emit = [this](const std::string& e, const json& p) {
      std::lock_guard l(mu);
      events.emplace_back(e, p);
      cv.notify_all();
    };
    h.post = [this](std::function<void()> fn) {
      if (inline_posts) return fn();
      std::lock_guard l(mu);
      posted.push_back(std::move(fn));
    };
    h.panel_visible = [this] { return panel.load(); };
    h.raise_main = [this] { ++raises; };
    h.english = [] { return true; };
    return h;
  }
  void drain() {
    std::deque<std::function<void()>> q;
    {
      std::lock_guard l(mu);
      q.swap(posted);
    }
    for (auto& f : q) f();
  }
  std::vector<json> of(const std::string& name) {
    std::lock_guard l(mu);
    std::vector<json> out;
    for (auto& [e, p] : events)
      if (e == name) out.push_back(p);
    return out;
  }
  bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      drain();
      if (cond()) return true;
      std::unique_lock l(mu);
      cv.wait_for(l, 20ms);
    }
    return cond();
  }
};

// A capture source fed from memory (as from a WAV file): blocks of 1,600 frames at its rate,
// then, when asked, an error as a lost device would give; a real stream's data callback.
class FedFacility final : public audio::AudioFacility {
 public:
  std::vector<float> audio;  // mono
  double rate = 16000;
  bool fail_at_end = false;
  bool loop = false;
  std::vector<config::MicrophoneInfo> devices{{"alsa:Built-in", "Built-in", true}, {"alsa:USB", "USB", false}};
  std::atomic<int> opens{0};

  std::expected<std::vector<config::MicrophoneInfo>, std::string> microphones() override { return devices; }

  std::expected<audio::OpenedInput, std::string> open(const std::optional<std::string>& id, bool,
                                                      std::shared_ptr<audio::CaptureChannel> channel) override {
    ++opens;
    std::string chosen = "alsa:Built-in";
    if (id) {
      auto parsed = audio::parse_device_id(*id);
      if (!parsed) return std::unexpected(parsed.error());
      for (auto& d : devices)
        if (d.id == *id) chosen = d.id;
    }
    auto stream = std::make_unique<Stream>(this, channel);
    return audio::OpenedInput{std::move(stream), chosen, chosen.substr(5), rate};
  }

 private:
  struct Stream final : audio::InputStream {
    std::atomic<bool> stop{false};
    std::thread thread;
    Stream(FedFacility* f, std::shared_ptr<audio::CaptureChannel> ch) {
      thread = std::thread([this, f, ch] {
        do {
          for (std::size_t i = 0; i < f->audio.size() && !stop; i += 1600) {
            std::vector<float> block(f->audio.begin() + i, f->audio.begin() + std::min(f->audio.size(), i + 1600));
            // Like a microphone, it keeps only a few blocks waiting, so a stop is noticed soon.
            while (!stop && (ch->size() >= 4 || !ch->try_send({audio::AudioMessage::Kind::Samples, block, {}})))
              std::this_thread::sleep_for(1ms);
          }
        } while (f->loop && !stop);
        if (f->fail_at_end && !stop) ch->try_send({audio::AudioMessage::Kind::Error, {}, "device unplugged"});
      });
    }
    ~Stream() override {
      stop = true;
      thread.join();
    }
  };
};

// Scores by loudness: the loudest frame's mean log-mel, mapped so that silence is 0 and noise
// of amplitude 0.5 is near 1. A window holding any of a burst scores high.
struct EnergyScorer final : model::Scorer {
  std::atomic<int>* calls;
  explicit EnergyScorer(std::atomic<int>* c) : calls(c) {}
  std::expected<float, std::string> score(std::vector<float> f) override {
    if (auto e = model::check_feature_count(f.size())) return std::unexpected(*e);
    ++*calls;
    double loudest = -1e9;
    for (std::size_t t = 0; t < features::kFrames; ++t) {
      double sum = 0;
      for (std::size_t b = 0; b < features::kMels; ++b) sum += f[b * features::kFrames + t];
      loudest = std::max(loudest, sum / features::kMels);
    }
    return static_cast<float>((loudest - std::log(1e-10f)) / 23.0);
  }
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string metadata_json(int stride_ms = 80, int votes = 2, int window = 3, int cooldown = 5000) {
  return json{{"features",
               {{"sample_rate", 16000}, {"window_samples", 24000}, {"n_fft", 512}, {"win_length", 512},
                {"hop_length", 160}, {"n_mels", 40}, {"f_min", 80.0}, {"f_max", 7600.0}, {"center", false},
                {"mel_scale", "slaney"}, {"mel_norm", "slaney"}, {"log_floor", 1e-10}}},
              {"runtime",
               {{"stride_ms", stride_ms}, {"votes_required", votes}, {"vote_window", window}, {"cooldown_ms", cooldown},
                {"default_threshold", 0.5}}}}
      .dump();
}

// 2 s of silence, then a 0.6 s burst of noise, then 5 s of silence: one utterance, and more
// than 60 inferences in all.
std::vector<float> silence_then_burst(double rate) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> x(static_cast<std::size_t>(rate * 7.6), 0.0f);
  for (std::size_t i = static_cast<std::size_t>(rate * 2); i < static_cast<std::size_t>(rate * 2.6); ++i) x[i] = d(rng);
  return x;
}

struct Armed : ::testing::Test {
  velora_testing::TempHome home;
  FakeShell shell{home.path()};
  FedFacility facility;
  std::atomic<int> scores{0};
  std::unique_ptr<service::WakeWordService> svc;

  void SetUp() override {
    write(home.path() / "res" / "wakeword" / "velora-kws-v1.onnx", "model");
    write(home.path() / "res" / "wakeword" / "velora-kws-v1.metadata.json", metadata_json());
    write(home.path() / "res" / "wakeword" / "libonnxruntime.so.1", "runtime");
    svc = std::make_unique<service::WakeWordService>(shell.host());
  }
  service::Detector detector() {
    return {&facility, [this](const fs::path&, const fs::path&) -> std::expected<std::unique_ptr<model::Scorer>, std::string> {
              return std::make_unique<EnergyScorer>(&scores);
            }};
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (auto& s : shell.of("wake-word-status")) out.push_back(s["state"]);
    return out;
  }
  config::WakeWordSettings enabled(std::optional<std::string> device = std::nullopt) {
    config::WakeWordSettings s;
    s.enabled = true;
    s.device_id = device;
    return s;
  }
};

// ---- as shipped ----

TEST(WakeWordEmpty, CommandsReadAndSaveAndAnswerDisabled) {
  velora_testing::TempHome home;
  FakeShell shell{home.path()};
  velora_lib::state::Registry states;
  states.manage(std::make_shared<service::WakeWordService>(shell.host()));
  velora_lib::ipc::Router router(states, [](std::function<void()> fn) { fn(); });
  service::register_commands(router);
  // Answers as the page reads them: the records' members in their fixed order.
  auto invoke = [&](const std::string& name, json payload = json::object()) {
    std::pair<bool, nlohmann::ordered_json> answer;
    velora_lib::ipc::Invocation inv{
        name, payload, "main", "main",
        velora_lib::ipc::Responder(name, [&](bool ok, nlohmann::ordered_json v) { answer = {ok, std::move(v)}; }), {}};
    router.invoke(std::move(inv));
    return answer;
  };
  const std::string disabled =
      R"({"state":"disabled","message":null,"deviceId":null,"deviceName":null,"lastScore":null})";
  EXPECT_EQ(invoke("wake_word_get_status").second.dump(), disabled);
  EXPECT_EQ(invoke("wake_word_get_settings").second.dump(),
            R"({"enabled":false,"deviceId":null,"sensitivity":50,"logInferences":false,"thresholdOverride":null})");

  auto file = home.path() / "cfg" / "app.velora.desktop" / "wake-word.json";
  auto saved = invoke("wake_word_set_settings",
                      {{"settings", {{"enabled", true}, {"sensitivity", 200}, {"thresholdOverride", 0.85}}}});
  EXPECT_TRUE(saved.first);
  EXPECT_EQ(saved.second.dump(), disabled);
  EXPECT_EQ(read(file), "{\n  \"enabled\": true,\n  \"deviceId\": null,\n  \"sensitivity\": 100,\n"
                        "  \"logInferences\": false,\n  \"thresholdOverride\": 0.85\n}");
  // Read back from the file at every call: the empty service keeps nothing.
  EXPECT_EQ(invoke("wake_word_get_settings").second["sensitivity"], 100);
  EXPECT_EQ(invoke("wake_word_get_settings").second.dump(),
            R"({"enabled":true,"deviceId":null,"sensitivity":100,"logInferences":false,"thresholdOverride":0.85})");
  EXPECT_EQ(invoke("wake_word_get_status").second.dump(), disabled);

  struct {
    double value;
    const char* text;
  } refused[] = {{0.3, "Порог 0.3 вне диапазона 0.5–0.9999"}, {1.0, "Порог 1 вне диапазона 0.5–0.9999"},
                 {0.49999, "Порог 0.49999 вне диапазона 0.5–0.9999"}, {1e39, "Порог inf вне диапазона 0.5–0.9999"}};
  for (const auto& r : refused) {
    auto a = invoke("wake_word_set_settings", {{"settings", {{"enabled", false}, {"thresholdOverride", r.value}}}});
    EXPECT_FALSE(a.first);
    EXPECT_EQ(a.second, r.text);
  }
  EXPECT_EQ(invoke("wake_word_get_settings").second["enabled"], true);  // nothing saved by a refusal
  for (double ok : {0.5, 0.9999})
    EXPECT_TRUE(invoke("wake_word_set_settings", {{"settings", {{"thresholdOverride", ok}}}}).first);

  auto bad = invoke("wake_word_set_settings", {{"settings", {{"sensitivity", 50.5}}}});
  EXPECT_FALSE(bad.first);
  EXPECT_TRUE(invoke("wake_word_set_diagnostics", {{"enabled", true}}).first);
  EXPECT_TRUE(shell.events.empty());  // the empty service emits nothing

  // Without any resources: the model's message comes first.
  auto meta = invoke("wake_word_get_metadata");
  EXPECT_FALSE(meta.first);
  EXPECT_EQ(meta.second, "Wake-word model not found: " + (home.path() / "res" / "wakeword" / "velora-kws-v1.onnx").string());

  // The three files named by the environment: the record holds that metadata file's values.
  auto elsewhere = home.path() / "elsewhere";
  write(elsewhere / "kws.onnx", "m");
  write(elsewhere / "ort.so", "r");
  write(elsewhere / "kws.json",
        json{{"features", json::parse(metadata_json())["features"]},
             {"runtime",
              {{"default_threshold", 0.85}, {"cooldown_ms", 1500}, {"vote_window", 4}, {"votes_required", 3},
               {"stride_ms", 100}}}}
            .dump());
  ::setenv("VELORA_WAKEWORD_MODEL_PATH", (elsewhere / "kws.onnx").c_str(), 1);
  ::setenv("VELORA_WAKEWORD_METADATA_PATH", (elsewhere / "kws.json").c_str(), 1);
  ::setenv("VELORA_ONNXRUNTIME_PATH", (elsewhere / "ort.so").c_str(), 1);
  meta = invoke("wake_word_get_metadata");
  ::unsetenv("VELORA_WAKEWORD_MODEL_PATH");
  ::unsetenv("VELORA_WAKEWORD_METADATA_PATH");
  ::unsetenv("VELORA_ONNXRUNTIME_PATH");
  EXPECT_TRUE(meta.first);
  EXPECT_EQ(meta.second.dump(),
            R"({"strideMs":100,"votesRequired":3,"voteWindow":4,"cooldownMs":1500,"defaultThreshold":0.85})");
}

TEST(WakeWordEmpty, SettingsFolderUnknown) {
  velora_testing::TempHome home;
  FakeShell shell{home.path()};
  auto host = shell.host();
  host.config_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("no folder")); };
  service::WakeWordService svc(host);
  EXPECT_EQ(svc.settings_or_saved(), config::WakeWordSettings{});
  EXPECT_EQ(svc.update_settings({}).error(), "no folder");
}

TEST(WakeWordResources, PathsAndMetadata) {
  velora_testing::TempHome home;
  FakeShell shell{home.path()};
  auto host = shell.host();
  auto dir = home.path() / "res" / "wakeword";
  auto model = dir / "velora-kws-v1.onnx", meta = dir / "velora-kws-v1.metadata.json", rt = dir / "libonnxruntime.so.1";
  EXPECT_EQ(service::resource_paths(host).error(), "Wake-word model not found: " + model.string());
  write(model, "m");
  EXPECT_EQ(service::runtime_config(host).error(), "Wake-word metadata not found: " + meta.string());
  write(meta, metadata_json());
  EXPECT_EQ(service::runtime_config(host).error(), "ONNX Runtime not found: " + rt.string());
  write(rt, "r");
  ASSERT_TRUE(service::runtime_config(host));
  EXPECT_EQ(service::runtime_config(host)->stride_ms, 80u);

  ::setenv("VELORA_WAKEWORD_MODEL_PATH", dir.c_str(), 1);  // a folder is not a model
  EXPECT_EQ(service::resource_paths(host).error(), "Wake-word model not found: " + dir.string());
  ::unsetenv("VELORA_WAKEWORD_MODEL_PATH");
  ::setenv("VELORA_ONNXRUNTIME_PATH", "", 1);  // set but empty still counts
  EXPECT_EQ(service::resource_paths(host).error(), "ONNX Runtime not found: ");
  ::unsetenv("VELORA_ONNXRUNTIME_PATH");
  auto other = home.path() / "elsewhere.json";
  write(other, metadata_json(5));
  ::setenv("VELORA_WAKEWORD_METADATA_PATH", other.c_str(), 1);
  EXPECT_EQ(service::runtime_config(host).error(), other.string() + ": stride_ms 5 вне диапазона 10..=1000");
  ::unsetenv("VELORA_WAKEWORD_METADATA_PATH");
}

// Read once per process, so each value is tried in a child of its own.
TEST(WakeWordLogDeathTest, AlwaysLogsOnlyForOneAndTrue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto [value, on] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"true", true}, {"TRUE", false}, {"yes", false}, {"", false}, {"0", false}}) {
    EXPECT_EXIT(
        {
          ::setenv("VELORA_WAKEWORD_LOG", value.c_str(), 1);
          std::exit(service::always_logs() == on ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << value;
  }
}

TEST(WakeWordLevel, Dbfs) {
  std::vector<float> x(24000, 0.0f);
  EXPECT_EQ(service::level_dbfs(x), -120.0f);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 2 ? 1.0f : -1.0f;
  EXPECT_NEAR(service::level_dbfs(x), 0.0f, 1e-4);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * std::sin(2 * M_PI * 1000 * i / 16000.0);
  EXPECT_NEAR(service::level_dbfs(x), -9.03f, 0.01);
  std::fill(x.begin(), x.end(), 1e-9f);
  EXPECT_EQ(service::level_dbfs(x), -120.0f);
}

// ---- armed ----

TEST_F(Armed, BurstIsDetectedOnce) {
  facility.audio = silence_then_burst(48000);
  facility.rate = 48000;
  ASSERT_TRUE(svc->arm(detector()));
  EXPECT_EQ(svc->status().state, "disabled");
  auto answered = svc->update_settings(enabled("alsa:USB"));
  ASSERT_TRUE(answered) << answered.error();
  // The answer is the state when it was read: the capture thread may already have opened the device.
  EXPECT_TRUE(answered->state == "starting" || answered->state == "listening") << answered->state;
  ASSERT_TRUE(shell.wait_for([&] { return shell.of("wake-word-detected").size() == 1 && scores > 60; }));
  auto status = shell.of("wake-word-status");
  ASSERT_GE(status.size(), 2u);
  EXPECT_EQ(status[0]["state"], "starting");
  EXPECT_EQ(status[1]["state"], "listening");
  EXPECT_EQ(status[1]["deviceId"], "alsa:USB");
  EXPECT_EQ(status[1]["deviceName"], "USB");
  EXPECT_TRUE(status[1]["lastScore"].is_null());
  auto event = shell.of("wake-word-detected")[0];
  EXPECT_EQ(event["deviceId"], "alsa:USB");
  EXPECT_GT(event["score"].get<float>(), 0.5f);
  EXPECT_EQ(shell.raises.load(), 1);
  EXPECT_TRUE(svc->status().last_score.has_value());
  EXPECT_TRUE(shell.of("wake-word-telemetry").empty());  // diagnostics off
  // Turning it off stops the thread and says so.
  auto off = svc->update_settings({});
  EXPECT_EQ(off->state, "disabled");
  EXPECT_EQ(states().back(), "disabled");
}

TEST_F(Armed, PanelVisibleLeavesWindowsAloneAndTelemetryIsSpaced) {
  facility.audio = silence_then_burst(16000);
  shell.panel = true;
  ASSERT_TRUE(svc->arm(detector()));
  svc->set_diagnostics(true);
  auto s = enabled();
  s.log_inferences = true;
  ASSERT_TRUE(svc->update_settings(s));
  ASSERT_TRUE(shell.wait_for([&] { return shell.of("wake-word-detected").size() == 1 && scores > 60; }));
  EXPECT_EQ(shell.raises.load(), 0);
  auto telemetry = shell.of("wake-word-telemetry");
  ASSERT_FALSE(telemetry.empty());
  EXPECT_LT(telemetry.size(), static_cast<std::size_t>(scores.load()));  // fewer than the inferences
  EXPECT_EQ(telemetry[0]["voteWindow"], 3);
  EXPECT_NEAR(telemetry[0]["threshold"].get<float>(), 0.5f, 1e-6);
  EXPECT_EQ(telemetry[0]["rmsDbfs"], -120);
  svc.reset();
  auto log = read(home.data_root() / "logs" / "native-trace.log");
  EXPECT_THAT(log, ::testing::HasSubstr("[velora-wake-word] -- wakeword: rms_dbfs=-120.0 score=0.00000 threshold=0.500000 votes=0/3\n"));
  EXPECT_THAT(log, ::testing::ContainsRegex("wakeword: rms_dbfs=-[0-9]+\\.[0-9] score=0\\.9[0-9]{4} threshold=0\\.500000 votes=[12]/3"));
}

TEST_F(Armed, MissingDeviceFallsBackAndStreamErrorEndsInError) {
  facility.audio = std::vector<float>(16000, 0.0f);
  facility.fail_at_end = true;
  ASSERT_TRUE(svc->arm(detector()));
  ASSERT_TRUE(svc->update_settings(enabled("alsa:Gone")));
  ASSERT_TRUE(shell.wait_for([&] { return !states().empty() && states().back() == "error"; }));
  auto status = shell.of("wake-word-status");
  EXPECT_EQ(status[1]["deviceId"], "alsa:Built-in");  // the saved device is gone: the default
  EXPECT_EQ(status.back()["message"], "device unplugged");
  EXPECT_EQ(svc->status().state, "error");
  // The same settings again change nothing; another device starts a new capture.
  EXPECT_EQ(svc->update_settings(enabled("alsa:Gone"))->state, "error");
  EXPECT_EQ(facility.opens.load(), 1);
  auto restarted = svc->update_settings(enabled("no-colon"))->state;  // the thread may have failed already
  EXPECT_TRUE(restarted == "starting" || restarted == "error") << restarted;
  ASSERT_TRUE(shell.wait_for([&] { return states().back() == "error" && facility.opens == 2; }));
  EXPECT_EQ(svc->status().message, "invalid device id `no-colon`: expected `host:device`");
}

TEST_F(Armed, SensitivityChangeNeedsNoRestartAndBadMetadataIsAnError) {
  facility.audio = std::vector<float>(16000, 0.0f);
  facility.loop = true;
  ASSERT_TRUE(svc->arm(detector()));
  ASSERT_TRUE(svc->update_settings(enabled()));
  ASSERT_TRUE(shell.wait_for([&] { return states().size() == 2; }));
  auto s = enabled();
  s.sensitivity = 90;
  EXPECT_EQ(svc->update_settings(s)->state, "listening");
  EXPECT_EQ(facility.opens.load(), 1);
  EXPECT_EQ(svc->settings_or_saved().sensitivity, 90);
  ASSERT_TRUE(svc->update_settings({}));
  write(home.path() / "res" / "wakeword" / "velora-kws-v1.metadata.json", metadata_json(80, 4, 3));
  ASSERT_TRUE(svc->update_settings(enabled()));
  ASSERT_TRUE(shell.wait_for([&] { return states().back() == "error"; }));
  EXPECT_THAT(*svc->status().message, ::testing::HasSubstr("votes_required 4 вне диапазона 1..=3"));
}

// End to end on a real PortAudio stream: ALSA's `file` PCM over `null` reads its input from a
// pipe that a writer here fills at the device's own pace (stereo 32-bit float at 44.1 kHz):
// silence, a burst, then silence until the test ends. `null` alone has no clock, so a whole file
// would arrive at once and a reader starved by a busy machine would rightly drop the burst from its
// full queue, as with a live microphone; fed at the pace of a live one, it must hear it.
TEST_F(Armed, RealStreamSilenceThenBurst) {
  auto pipe_path = home.path() / "in.pipe";
  ASSERT_EQ(mkfifo(pipe_path.c_str(), 0600), 0);
  signal(SIGPIPE, SIG_IGN);  // the device closing its end ends a write with EPIPE, not the suite
  // Asked to stop and joined when the test ends, however it ends.
  std::jthread writer([&](std::stop_token stop) {
    const auto mono = silence_then_burst(44100);
    constexpr std::size_t kChunk = 4410;  // 100 ms
    while (!stop.stop_requested()) {
      // Every opening of the device (the library probes devices before the stream) starts afresh.
      int fd = open(pipe_path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      auto next = std::chrono::steady_clock::now();
      std::vector<float> frames(kChunk * 2);
      for (std::size_t at = 0; !stop.stop_requested(); at += kChunk) {
        for (std::size_t i = 0; i < kChunk; ++i) frames[2 * i] = frames[2 * i + 1] = at + i < mono.size() ? mono[at + i] : 0.0f;
        const char* p = reinterpret_cast<const char*>(frames.data());
        std::size_t left = frames.size() * sizeof(float);
        while (left > 0 && !stop.stop_requested()) {
          ssize_t n = ::write(fd, p, left);
          if (n < 0 && errno == EAGAIN) {  // a full pipe: wait for the reader, or for the end
            pollfd out{fd, POLLOUT, 0};
            poll(&out, 1, 50);
            continue;
          }
          if (n <= 0) break;
          p += n, left -= static_cast<std::size_t>(n);
        }
        if (left > 0) break;  // the device closed its end
        next += 100ms;
        std::this_thread::sleep_until(next);
      }
      close(fd);
    }
  });
  std::ofstream(home.path() / ".asoundrc") << "pcm.velora_mic {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                                           << "  infile \"" << pipe_path.string() << "\"\n  format \"raw\"\n}\n";
  service::Detector real = detector();
  real.audio = &audio::portaudio_facility();
  ASSERT_TRUE(svc->arm(real));
  ASSERT_TRUE(svc->update_settings(enabled("alsa:velora_mic")));
  // Past the burst by a second of inferences: one detection, no more.
  ASSERT_TRUE(shell.wait_for([&] { return !shell.of("wake-word-detected").empty(); }, 60s));
  int after = scores.load() + 12;
  ASSERT_TRUE(shell.wait_for([&] { return scores.load() >= after; }, 60s));
  EXPECT_EQ(shell.of("wake-word-detected").size(), 1u);
  auto status = shell.of("wake-word-status");
  ASSERT_GE(status.size(), 2u);
  EXPECT_EQ(status[0]["state"], "starting");
  EXPECT_EQ(status[1]["state"], "listening");
  EXPECT_EQ(status[1]["deviceId"], "alsa:velora_mic");
  EXPECT_EQ(shell.of("wake-word-detected")[0]["deviceId"], "alsa:velora_mic");
  EXPECT_EQ(svc->update_settings({})->state, "disabled");
}

// Settings changes on the "main thread" while a detector that fires at every inference keeps
// posting detections to it: the capture thread never waits on the main thread.
TEST_F(Armed, TogglesWhileDetectingNeverDeadlock) {
  shell.inline_posts = false;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-0.9f, 0.9f);
  facility.audio.resize(16000 * 3);
  for (auto& v : facility.audio) v = d(rng);
  facility.loop = true;
  write(home.path() / "res" / "wakeword" / "velora-kws-v1.metadata.json", metadata_json(10, 1, 1, 0));
  ASSERT_TRUE(svc->arm(detector()));
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    auto s = enabled(i % 2 ? "alsa:USB" : "alsa:Built-in");
    s.sensitivity = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(svc->update_settings(s));
    if (i == 0) {
      ASSERT_TRUE(shell.wait_for([&] { return !shell.of("wake-word-detected").empty(); }));
    }
    shell.drain();
  }
  ASSERT_TRUE(svc->update_settings({}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_FALSE(shell.of("wake-word-detected").empty());
}

}  // namespace
