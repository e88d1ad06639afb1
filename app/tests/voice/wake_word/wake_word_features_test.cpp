// Log-mel features against a double-precision reference (a direct DFT and the Slaney formulas),
// itself checked against numpy; the filter bank's facts; the frames the window covers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "velora_lib/wake_word/features.hpp"
#include "velora_testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velora_lib::wake_word::features;

// The reference: every step in double precision, the DFT summed directly.
std::vector<double> reference(const std::vector<float>& x) {
  const double pi = 3.14159265358979323846;
  auto mel = [](double hz) { return hz < 1000 ? hz / (200.0 / 3) : 15 + std::log(hz / 1000) / (std::log(6.4) / 27); };
  auto hz = [](double m) { return m < 15 ? m * 200.0 / 3 : 1000 * std::exp((m - 15) * std::log(6.4) / 27); };
  std::vector<double> br(42);
  for (int i = 0; i < 42; ++i) br[i] = hz(mel(80) + (mel(7600) - mel(80)) * i / 41);
  std::vector<double> out(kFeatureCount);
  std::vector<double> power(257);
  for (std::size_t t = 0; t < kFrames; ++t) {
    for (int k = 0; k < 257; ++k) {
      double re = 0, im = 0;
      for (int n = 0; n < 512; ++n) {
        double v = x[160 * t + n] * (0.5 - 0.5 * std::cos(2 * pi * n / 512));
        re += v * std::cos(2 * pi * k * n / 512);
        im -= v * std::sin(2 * pi * k * n / 512);
      }
      power[k] = re * re + im * im;
    }
    for (int m = 0; m < 40; ++m) {
      double e = 0;
      for (int k = 0; k < 257; ++k) {
        double f = k * 31.25;
        double w = std::max(0.0, std::min((f - br[m]) / (br[m + 1] - br[m]), (br[m + 2] - f) / (br[m + 2] - br[m + 1])));
        e += w * 2 / (br[m + 2] - br[m]) * power[k];
      }
      out[m * kFrames + t] = std::log(std::max(e, 1e-10));
    }
  }
  return out;
}

// Largest difference where the reference is above the floor's neighbourhood (float rounding of
// tiny energies is not what this checks).
double worst(const std::vector<float>& got, const std::vector<double>& want) {
  double w = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (want[i] > -18) w = std::max(w, std::abs(got[i] - want[i]));
  return w;
}

std::vector<float> noise(unsigned seed, float amplitude) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> x(kWindowSamples);
  for (auto& v : x) v = d(rng);
  return x;
}

TEST(LogMel, LengthAndZeros) {
  LogMelExtractor ex;
  for (std::size_t n : {23999u, 24001u, 0u}) {
    std::vector<float> x(n);
    auto r = ex.compute(x);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "log-mel expects 24000 samples, got " + std::to_string(n));
  }
  auto z = ex.compute(std::vector<float>(kWindowSamples, 0.0f));
  ASSERT_TRUE(z);
  ASSERT_EQ(z->size(), 5880u);
  for (float v : *z) ASSERT_EQ(v, std::log(1e-10f));
  EXPECT_NEAR((*z)[0], -23.025850, 1e-5);
}

TEST(LogMel, FilterBankFacts) {
  auto bank = slaney_filter_bank();
  ASSERT_EQ(bank.size(), 40u);
  auto nonzero = [&](int m) {
    std::pair<int, int> range{-1, -1};
    for (int k = 0; k < 257; ++k)
      if (bank[m][k] != 0) {
        if (range.first < 0) range.first = k;
        range.second = k;
      }
    return range;
  };
  EXPECT_EQ(nonzero(0), std::make_pair(3, 7));
  EXPECT_EQ(nonzero(39), std::make_pair(211, 243));
  for (int m = 0; m < 40; ++m) {
    double area = 0;
    for (float w : bank[m]) area += w;
    EXPECT_GE(area * 31.25, 0.98) << m;
    EXPECT_LE(area * 31.25, 1.03) << m;
  }
  EXPECT_NEAR(mel_to_hz(1.2), 80.0, 1e-9);
  EXPECT_NEAR(mel_to_hz(44.49957547823767), 7600.0, 1e-6);
  EXPECT_NEAR(mel_to_hz(1.2 + 43.299575478237664 / 41), 150.406, 1e-3);
}

TEST(LogMel, MatchesTheDoubleReference) {
  LogMelExtractor ex;
  std::vector<std::vector<float>> inputs = {noise(1, 1.0f), noise(2, 0.01f)};
  for (int bin : {5, 64, 200}) {  // sines at bin centres
    std::vector<float> x(kWindowSamples);
    for (std::size_t n = 0; n < x.size(); ++n) x[n] = 0.5f * std::sin(2 * M_PI * bin * 31.25 * n / 16000.0);
    inputs.push_back(x);
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto got = ex.compute(inputs[i]);  // the same extractor again and again: no state carries over
    ASSERT_TRUE(got);
    EXPECT_LT(worst(*got, reference(inputs[i])), 2e-3) << "input " << i;
  }
}

TEST(LogMel, LastSamplesBelongToNoFrame) {
  LogMelExtractor ex;
  auto x = noise(3, 0.3f);
  auto a = ex.compute(x);
  for (std::size_t n = kWindowSamples - 128; n < kWindowSamples; ++n) x[n] = 1.0f;
  auto b = ex.compute(x);
  EXPECT_EQ(*a, *b);
  x[kWindowSamples - 129] = 1.0f;
  EXPECT_NE(*a, *ex.compute(x));
}

// The reference itself, against numpy's FFT and the same formulas.
TEST(LogMel, ReferenceAgreesWithNumpy) {
  if (std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) GTEST_SKIP() << "python3-numpy is missing";
  velora_testing::TempHome home;
  auto x = noise(4, 0.5f);
  auto in = home.path() / "in.f32", out = home.path() / "out.f64", py = home.path() / "ref.py";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(x.data()), x.size() * 4);
  std::ofstream(py) << R"(import numpy as np, sys
x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
def mel(f): return np.where(f < 1000, f / (200 / 3), 15 + np.log(np.maximum(f, 1e-9) / 1000) / (np.log(6.4) / 27))
def hz(m): return np.where(m < 15, m * 200 / 3, 1000 * np.exp((m - 15) * np.log(6.4) / 27))
br = hz(np.linspace(mel(np.array(80.0)), mel(np.array(7600.0)), 42))
f = np.arange(257) * 31.25
fb = np.zeros((40, 257))
for m in range(40):
    w = np.maximum(0, np.minimum((f - br[m]) / (br[m + 1] - br[m]), (br[m + 2] - f) / (br[m + 2] - br[m + 1])))
    fb[m] = w * 2 / (br[m + 2] - br[m])
win = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(512) / 512)
frames = np.stack([x[160 * t:160 * t + 512] * win for t in range(147)])
p = np.abs(np.fft.rfft(frames, axis=1)) ** 2
np.log(np.maximum(fb @ p.T, 1e-10)).astype(np.float64).tofile(sys.argv[2])
)";
  ASSERT_EQ(std::system(("/usr/bin/python3 " + py.string() + " " + in.string() + " " + out.string()).c_str()), 0);
  std::vector<double> numpy(kFeatureCount);
  std::ifstream(out, std::ios::binary).read(reinterpret_cast<char*>(numpy.data()), numpy.size() * 8);
  auto ref = reference(x);
  double w = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) w = std::max(w, std::abs(ref[i] - numpy[i]));
  EXPECT_LT(w, 1e-6);
  EXPECT_LT(worst(*LogMelExtractor().compute(x), numpy), 2e-3);
}

// Speech, as the detector hears it: espeak-ng's voice resampled by sox to 16 kHz.
TEST(LogMel, SpeechMatchesTheReference) {
  if (std::system("command -v espeak-ng >/dev/null && command -v sox >/dev/null") != 0)
    GTEST_SKIP() << "espeak-ng and sox are missing";
  velora_testing::TempHome home;
  auto wav = home.path() / "s.wav", raw = home.path() / "s.f32";
  ASSERT_EQ(std::system(("espeak-ng -w " + wav.string() + " 'hello velora, open the file' && sox " + wav.string() +
                         " -r 16000 -c 1 -e floating-point -b 32 -t raw " + raw.string())
                            .c_str()),
            0);
  std::vector<float> x(kWindowSamples, 0.0f);
  std::ifstream(raw, std::ios::binary).read(reinterpret_cast<char*>(x.data()), x.size() * 4);
  auto got = LogMelExtractor().compute(x);
  ASSERT_TRUE(got);
  EXPECT_LT(worst(*got, reference(x)), 2e-3);
}

}  // namespace
