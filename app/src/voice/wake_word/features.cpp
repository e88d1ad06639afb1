#include "velora_lib/wake_word/features.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <kiss_fft.h>

namespace velora_lib::wake_word::features {

namespace {
constexpr double kLogStep = 0.06875177742094912;  // ln(6.4) / 27
constexpr double kMinLogMel = 14.999999999999998;  // 1000 / (200 / 3)
constexpr double kLinearStep = 66.66666666666667;  // 200 / 3
}  // namespace

double mel_to_hz(double mel) {
  if (mel < kMinLogMel) return mel * kLinearStep;
  return 1000.0 * std::exp((mel - kMinLogMel) * kLogStep);
}

std::vector<std::vector<float>> slaney_filter_bank() {
  std::vector<double> breaks(kMels + 2);
  for (std::size_t i = 0; i < breaks.size(); ++i)
    breaks[i] = mel_to_hz(static_cast<double>(i) * 43.299575478237664 / 41.0 + 1.2);
  std::vector<double> freqs(kBins);
  for (std::size_t k = 0; k + 1 < kBins; ++k) freqs[k] = static_cast<double>(k) * 16000.0 * 0.001953125;
  freqs[kBins - 1] = 8000.0;
  std::vector<std::vector<float>> bank(kMels, std::vector<float>(kBins, 0.0f));
  for (std::size_t m = 0; m < kMels; ++m) {
    double left = breaks[m], centre = breaks[m + 1], right = breaks[m + 2];
    double norm = 2.0 / (right - left);
    for (std::size_t k = 0; k < kBins; ++k) {
      double rising = (freqs[k] - left) / (centre - left);
      double falling = (right - freqs[k]) / (right - centre);
      double w = std::max(0.0, std::min(rising, falling));
      bank[m][k] = static_cast<float>(w * norm);
    }
  }
  return bank;
}

std::vector<float> hann_window() {
  std::vector<float> w(kFftSize);
  for (std::size_t n = 0; n < kFftSize; ++n) {
    float angle = static_cast<float>(n) * 6.2831855f * 0.001953125f;
    w[n] = 0.5f - 0.5f * std::cos(angle);
  }
  return w;
}

struct LogMelExtractor::Impl {
  std::vector<float> window = hann_window();
  std::vector<std::vector<float>> bank = slaney_filter_bank();
  std::vector<kiss_fft_cpx> in = std::vector<kiss_fft_cpx>(kFftSize);
  std::vector<kiss_fft_cpx> out = std::vector<kiss_fft_cpx>(kFftSize);
  std::vector<float> power = std::vector<float>(kBins);
  std::shared_ptr<std::remove_pointer_t<kiss_fft_cfg>> plan{kiss_fft_alloc(kFftSize, 0, nullptr, nullptr), kiss_fft_free};
};

LogMelExtractor::LogMelExtractor() : impl_(std::make_unique<Impl>()) {}
LogMelExtractor::~LogMelExtractor() = default;
LogMelExtractor::LogMelExtractor(LogMelExtractor&&) noexcept = default;
LogMelExtractor& LogMelExtractor::operator=(LogMelExtractor&&) noexcept = default;

std::expected<std::vector<float>, std::string> LogMelExtractor::compute(std::span<const float> samples) {
  if (samples.size() != kWindowSamples)
    return std::unexpected(fmt::format("log-mel expects {} samples, got {}", kWindowSamples, samples.size()));
  auto& s = *impl_;
  std::vector<float> output(kFeatureCount, 0.0f);
  for (std::size_t t = 0; t < kFrames; ++t) {
    const std::size_t start = kHop * t;
    for (std::size_t n = 0; n < kFftSize; ++n) {
      s.in[n].r = samples[start + n] * s.window[n];
      s.in[n].i = 0.0f;
    }
    kiss_fft(s.plan.get(), s.in.data(), s.out.data());
    for (std::size_t k = 0; k < kBins; ++k) s.power[k] = s.out[k].i * s.out[k].i + s.out[k].r * s.out[k].r;
    for (std::size_t b = 0; b < kMels; ++b) {
      const auto& row = s.bank[b];
      float energy = 0.0f;
      for (std::size_t k = 0; k < kBins; ++k) energy += row[k] * s.power[k];
      output[b * kFrames + t] = std::log(std::max(energy, kLogFloor));
    }
  }
  return output;
}

}  // namespace velora_lib::wake_word::features
