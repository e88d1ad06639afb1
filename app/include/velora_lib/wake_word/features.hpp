#pragma once
// Log-mel features of one inference window: 24,000 samples of 16 kHz mono (1.5 s) become 40 mel
// bands by 147 frames, band-major, as the keyword model was trained on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velora_lib::wake_word::features {

inline constexpr std::uint64_t kSampleRate = 16000;
inline constexpr std::size_t kWindowSamples = 24000;
inline constexpr std::size_t kFftSize = 512;
inline constexpr std::size_t kHop = 160;
inline constexpr std::size_t kMels = 40;
inline constexpr std::size_t kFrames = 147;
inline constexpr std::size_t kBins = kFftSize / 2 + 1;
inline constexpr std::size_t kFeatureCount = kMels * kFrames;  // 5880
inline constexpr double kFMin = 80.0;
inline constexpr double kFMax = 7600.0;
inline constexpr float kLogFloor = 1e-10f;

double mel_to_hz(double mel);
// 40 rows of 257 weights, Slaney scale and area normalisation.
std::vector<std::vector<float>> slaney_filter_bank();
// Periodic Hann of 512 points.
std::vector<float> hann_window();

class LogMelExtractor {
 public:
  LogMelExtractor();
  ~LogMelExtractor();
  LogMelExtractor(LogMelExtractor&&) noexcept;
  LogMelExtractor& operator=(LogMelExtractor&&) noexcept;

  // Overwrites the extractor's buffers: one thread at a time.
  std::expected<std::vector<float>, std::string> compute(std::span<const float> samples);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velora_lib::wake_word::features
