#include "velora_lib/wake_word/metadata.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "velora_lib/wake_word/config.hpp"
#include "velora_lib/wake_word/features.hpp"
#include "voice/wake_word/number_text.hpp"

namespace velora_lib::wake_word::metadata {

using nlohmann::json;

namespace {

struct Reader {
  const json& object;
  std::string where;

  const json& field(const char* key) const {
    auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error(fmt::format("missing field `{}`{}", key, where));
    return *it;
  }
  std::uint64_t u64(const char* key) const {
    const auto& v = field(key);
    if (!v.is_number_unsigned())
      throw std::runtime_error(fmt::format("`{}`{}: expected a non-negative integer, found {}", key, where, v.dump()));
    return v.get<std::uint64_t>();
  }
  double f64(const char* key) const {
    const auto& v = field(key);
    if (!v.is_number()) throw std::runtime_error(fmt::format("`{}`{}: expected a number", key, where));
    return v.get<double>();
  }
  bool boolean(const char* key) const {
    const auto& v = field(key);
    if (!v.is_boolean()) throw std::runtime_error(fmt::format("`{}`{}: expected a boolean", key, where));
    return v.get<bool>();
  }
  std::string text(const char* key) const {
    const auto& v = field(key);
    if (!v.is_string()) throw std::runtime_error(fmt::format("`{}`{}: expected a string", key, where));
    return v.get<std::string>();
  }
  Reader sub(const char* key) const {
    const auto& v = field(key);
    if (!v.is_object()) throw std::runtime_error(fmt::format("`{}`: expected an object", key));
    return Reader{v, fmt::format(" in `{}`", key)};
  }
};

std::string quoted(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

nlohmann::ordered_json to_json(const RuntimeConfig& c) {
  nlohmann::ordered_json j;
  j["strideMs"] = c.stride_ms;
  j["votesRequired"] = c.votes_required;
  j["voteWindow"] = c.vote_window;
  j["cooldownMs"] = c.cooldown_ms;
  j["defaultThreshold"] = number_text::json_number(c.default_threshold);
  return j;
}

std::expected<WakeWordMetadata, std::string> WakeWordMetadata::parse(const std::string& text) {
  auto parsed = config::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  try {
    if (!parsed->is_object()) return std::unexpected(std::string("expected an object"));
    Reader top{*parsed, ""};
    WakeWordMetadata m;
    auto f = top.sub("features");
    m.features.sample_rate = f.u64("sample_rate");
    m.features.window_samples = f.u64("window_samples");
    m.features.n_fft = f.u64("n_fft");
    m.features.win_length = f.u64("win_length");
    m.features.hop_length = f.u64("hop_length");
    m.features.n_mels = f.u64("n_mels");
    m.features.f_min = f.f64("f_min");
    m.features.f_max = f.f64("f_max");
    m.features.center = f.boolean("center");
    m.features.mel_scale = f.text("mel_scale");
    m.features.mel_norm = f.text("mel_norm");
    m.features.log_floor = static_cast<float>(f.f64("log_floor"));
    auto r = top.sub("runtime");
    m.runtime.stride_ms = r.u64("stride_ms");
    m.runtime.votes_required = r.u64("votes_required");
    m.runtime.vote_window = r.u64("vote_window");
    m.runtime.cooldown_ms = r.u64("cooldown_ms");
    m.runtime.default_threshold = static_cast<float>(r.f64("default_threshold"));
    return m;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void expect(std::vector<std::string>& messages, const std::string& key, const std::string& found,
            const std::string& required) {
  if (found != required) messages.push_back(fmt::format("{}: в metadata {}, в сборке {}", key, found, required));
}

std::vector<std::string> check(const WakeWordMetadata& m) {
  namespace nt = number_text;
  std::vector<std::string> out;
  const auto& r = m.runtime;
  if (!(r.default_threshold > 0.0f && r.default_threshold < 1.0f))
    out.push_back(fmt::format("default_threshold {} вне диапазона (0, 1)", nt::plain(r.default_threshold)));
  if (r.vote_window < 1 || r.vote_window > 16) {
    out.push_back(fmt::format("vote_window {} вне диапазона 1..={}", r.vote_window, 16));
  } else if (r.votes_required < 1 || r.votes_required > r.vote_window) {
    out.push_back(fmt::format("votes_required {} вне диапазона 1..={}", r.votes_required, r.vote_window));
  }
  if (r.stride_ms < 10 || r.stride_ms > 1000)
    out.push_back(fmt::format("stride_ms {} вне диапазона {}..={}", r.stride_ms, 10, 1000));
  if (r.cooldown_ms > 60000) out.push_back(fmt::format("cooldown_ms {} больше {}", r.cooldown_ms, 60000));

  namespace fx = features;
  const auto& f = m.features;
  auto u = [](std::uint64_t v) { return std::to_string(v); };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  expect(out, "sample_rate", u(f.sample_rate), u(fx::kSampleRate));
  expect(out, "window_samples", u(f.window_samples), u(fx::kWindowSamples));
  expect(out, "n_fft", u(f.n_fft), u(fx::kFftSize));
  expect(out, "win_length", u(f.win_length), u(fx::kFftSize));
  expect(out, "hop_length", u(f.hop_length), u(fx::kHop));
  expect(out, "n_mels", u(f.n_mels), u(fx::kMels));
  expect(out, "f_min", nt::debug(f.f_min), nt::debug(fx::kFMin));
  expect(out, "f_max", nt::debug(f.f_max), nt::debug(fx::kFMax));
  expect(out, "log_floor", nt::debug(f.log_floor), nt::debug(fx::kLogFloor));
  expect(out, "center", b(f.center), b(false));
  expect(out, "mel_scale", quoted(f.mel_scale), quoted("slaney"));
  expect(out, "mel_norm", quoted(f.mel_norm), quoted("slaney"));
  return out;
}

std::expected<WakeWordMetadata, std::string> WakeWordMetadata::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("не удалось прочитать {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("не удалось прочитать {}: {}", path.string(), std::strerror(errno)));
  auto m = parse(ss.str());
  if (!m) return std::unexpected(fmt::format("{}: некорректный JSON — {}", path.string(), m.error()));
  auto messages = check(*m);
  if (!messages.empty()) return std::unexpected(fmt::format("{}: {}", path.string(), fmt::join(messages, "; ")));
  return m;
}

float effective_threshold(float default_threshold, std::uint8_t sensitivity, std::optional<float> threshold_override) {
  if (threshold_override) return *threshold_override;
  constexpr float lo = 0.000001f, hi = 0.999999f;
  float p = std::clamp(default_threshold, lo, hi);
  float s = static_cast<float>(std::min<std::uint8_t>(sensitivity, 100));
  float z = std::log(p / (1.0f - p)) + (50.0f - s) * 0.04f;
  float t = 1.0f / (1.0f + std::exp(-z));
  return std::clamp(t, lo, hi);
}

}  // namespace velora_lib::wake_word::metadata
