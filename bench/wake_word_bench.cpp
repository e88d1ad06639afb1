// The wake word's hot paths beside peers in the same run: log-mel windows per second against
// numpy doing the same computation, the capture thread's real-time factor (48 kHz stereo in,
// strides of 80 ms and 10 ms), the resampler against sox resampling the same file, and the
// latency from a burst in the fed audio to the detection event.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <thread>
#include <deque>
#include <fstream>
#include <random>

#include "velora_lib/wake_word/audio.hpp"
#include "velora_lib/wake_word/features.hpp"
#include "velora_lib/wake_word/service.hpp"
#include "velora_testing/bench_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velora_lib::wake_word;

fs::path scratch() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("velora-wake-word-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::vector<float> noise(std::size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

void BM_LogMel(benchmark::State& state) {
  features::LogMelExtractor ex;
  auto x = noise(features::kWindowSamples);
  for (auto _ : state) benchmark::DoNotOptimize(ex.compute(x));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogMel)->Unit(benchmark::kMillisecond);

// numpy: the same framing, window, real FFT, filter bank and log, 50 windows per run.
void BM_LogMelNumpyPeer(benchmark::State& state) {
  auto py = scratch() / "logmel.py";
  std::ofstream(py) << R"(import numpy as np
x = np.random.default_rng(1).uniform(-0.5, 0.5, 24000).astype(np.float32)
fb = np.abs(np.random.default_rng(2).normal(size=(40, 257))).astype(np.float32)
win = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(512) / 512)).astype(np.float32)
idx = np.arange(147)[:, None] * 160 + np.arange(512)[None, :]
for _ in range(50):
    p = np.abs(np.fft.rfft(x[idx] * win, axis=1)) ** 2
    np.log(np.maximum(fb @ p.T.astype(np.float32), 1e-10))
)";
  if (std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) return state.SkipWithError("python3-numpy is missing");
  double startup = velora_testing::bench::run_seconds("/usr/bin/python3 -c 'import numpy'");
  for (auto _ : state) {
    double t = velora_testing::bench::run_seconds("/usr/bin/python3 " + py.string());
    state.SetIterationTime(std::max(1e-9, t - startup));
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_LogMelNumpyPeer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// One second of 48 kHz stereo through the capture thread's work: mix, resample, buffer, and a
// log-mel window at every stride. Real-time factor = time spent / 1 s.
void BM_CaptureRealTimeFactor(benchmark::State& state) {
  const std::size_t stride = static_cast<std::size_t>(state.range(0)) * 16;
  auto stereo = noise(48000 * 2);
  features::LogMelExtractor ex;
  std::deque<float> buffer(32000, 0.0f);
  std::vector<float> window(features::kWindowSamples);
  for (auto _ : state) {
    auto r = audio::StreamingResampler::create(48000);
    std::size_t since = 0;
    for (std::size_t i = 0; i < stereo.size(); i += 960) {  // 10 ms blocks
      auto mono = audio::mix_f32(std::span(stereo).subspan(i, 960), 2);
      // Named: the loop would run over the inside of a temporary that ends before the first turn.
      const auto pushed = r->push(mono);
      for (float s : *pushed) {
        buffer.pop_front();
        buffer.push_back(s);
        if (++since >= stride) {
          since = 0;
          std::copy(buffer.end() - static_cast<long>(window.size()), buffer.end(), window.begin());
          benchmark::DoNotOptimize(ex.compute(window));
        }
      }
    }
  }
  state.counters["real_time_factor"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CaptureRealTimeFactor)->Arg(80)->Arg(10)->Unit(benchmark::kMillisecond);

const fs::path& ten_seconds_48k() {
  static const fs::path p = [] {
    auto raw = scratch() / "in.f32";
    auto x = noise(48000 * 10);
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(x.data()), x.size() * 4);
    return raw;
  }();
  return p;
}

void BM_Resampler(benchmark::State& state) {
  std::ifstream in(ten_seconds_48k(), std::ios::binary);
  std::vector<float> x(48000 * 10);
  in.read(reinterpret_cast<char*>(x.data()), x.size() * 4);
  for (auto _ : state) {
    auto r = audio::StreamingResampler::create(48000);
    benchmark::DoNotOptimize(r->push(x));
  }
  state.SetItemsProcessed(state.iterations() * x.size());
}
BENCHMARK(BM_Resampler)->Unit(benchmark::kMillisecond);

void BM_ResamplerSoxPeer(benchmark::State& state) {
  if (std::system("command -v sox >/dev/null") != 0) return state.SkipWithError("sox is missing");
  velora_testing::bench::peer(state, "sox -t raw -r 48000 -e floating-point -b 32 -c 1 " + ten_seconds_48k().string() +
                                         " -t raw -r 16000 " + (scratch() / "out.f32").string());
  state.SetItemsProcessed(state.iterations() * 48000 * 10);
}
BENCHMARK(BM_ResamplerSoxPeer)->Unit(benchmark::kMillisecond);

// From the burst's place in the fed audio to the "wake-word-detected" event: audio fed at real-time
// pace (10 ms blocks at 16 kHz), 2 s of silence then noise, stride 80 ms, two votes of three, a
// loudness stand-in for the model.
class PacedSource final : public audio::AudioFacility {
 public:
  std::atomic<std::int64_t> burst_at_ns{0};
  std::expected<std::vector<config::MicrophoneInfo>, std::string> microphones() override { return {}; }
  std::expected<audio::OpenedInput, std::string> open(const std::optional<std::string>&, bool,
                                                      std::shared_ptr<audio::CaptureChannel> ch) override {
    return audio::OpenedInput{std::make_unique<Stream>(this, ch), "bench:paced", "paced", 16000};
  }

 private:
  struct Stream final : audio::InputStream {
    std::atomic<bool> stop{false};
    std::thread thread;
    Stream(PacedSource* src, std::shared_ptr<audio::CaptureChannel> ch) {
      thread = std::thread([this, src, ch] {
        auto loud = noise(160);
        std::vector<float> quiet(160, 0.0f);
        auto next = std::chrono::steady_clock::now();
        for (int block = 0; !stop; ++block) {
          bool burst = block >= 200;
          if (block == 200)
            src->burst_at_ns = std::chrono::steady_clock::now().time_since_epoch().count();
          ch->try_send({audio::AudioMessage::Kind::Samples, burst ? loud : quiet, {}});
          next += std::chrono::milliseconds(10);
          std::this_thread::sleep_until(next);
        }
      });
    }
    ~Stream() override {
      stop = true;
      thread.join();
    }
  };
};

struct LoudnessScorer final : model::Scorer {
  std::expected<float, std::string> score(std::vector<float> f) override {
    float loudest = -1e9f;
    for (std::size_t t = 0; t < features::kFrames; ++t) {
      float sum = 0;
      for (std::size_t b = 0; b < features::kMels; ++b) sum += f[b * features::kFrames + t];
      loudest = std::max(loudest, sum / features::kMels);
    }
    return (loudest + 23.02585f) / 23.0f;
  }
};

void BM_DetectionLatency(benchmark::State& state) {
  auto dir = scratch() / "latency";
  for (auto f : {"velora-kws-v1.onnx", "libonnxruntime.so.1"}) {
    fs::create_directories(dir / "wakeword");
    std::ofstream(dir / "wakeword" / f) << "x";
  }
  std::ofstream(dir / "wakeword" / "velora-kws-v1.metadata.json")
      << R"({"features": {"sample_rate": 16000, "window_samples": 24000, "n_fft": 512, "win_length": 512,
      "hop_length": 160, "n_mels": 40, "f_min": 80.0, "f_max": 7600.0, "center": false, "mel_scale": "slaney",
      "mel_norm": "slaney", "log_floor": 1e-10}, "runtime": {"stride_ms": 80, "votes_required": 2,
      "vote_window": 3, "cooldown_ms": 5000, "default_threshold": 0.5}})";
  for (auto _ : state) {
    PacedSource source;
    std::mutex mu;
    std::condition_variable cv;
    std::int64_t detected_ns = 0;
    service::Host host;
    host.config_dir = [&]() -> std::expected<fs::path, std::string> { return dir / "cfg"; };
    host.resource_dir = [&]() -> std::expected<fs::path, std::string> { return dir; };
    host.emit = [&](const std::string& event, const nlohmann::json&) {
      if (event != "wake-word-detected") return;
      std::lock_guard l(mu);
      if (!detected_ns) detected_ns = std::chrono::steady_clock::now().time_since_epoch().count();
      cv.notify_all();
    };
    service::WakeWordService svc(host);
    (void)svc.arm({&source, [](const fs::path&, const fs::path&) -> std::expected<std::unique_ptr<model::Scorer>, std::string> {
                     return std::make_unique<LoudnessScorer>();
                   }});
    config::WakeWordSettings on;
    on.enabled = true;
    (void)svc.update_settings(on);
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return detected_ns != 0; })) {
      state.SkipWithError("no detection");
      break;
    }
    state.SetIterationTime(static_cast<double>(detected_ns - source.burst_at_ns.load()) / 1e9);
    l.unlock();
    (void)svc.update_settings({});
  }
}
BENCHMARK(BM_DetectionLatency)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return velora_testing::bench::run_and_clean(argc, argv, scratch()); }
