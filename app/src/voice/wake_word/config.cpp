#include "velora_lib/wake_word/config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "velora_tools/atomic_file.hpp"
#include "voice/wake_word/number_text.hpp"

namespace velora_lib::wake_word::config {

namespace fs = std::filesystem;
using nlohmann::json;

std::expected<json, std::string> parse_strict(const std::string& text) {
  // One set of keys per open object; the callback sees keys in order, so a repeat is caught
  // before the parser's object would silently keep the last value.
  std::vector<std::set<std::string>> open;
  std::string duplicate;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
          duplicate = parsed.get<std::string>();
          throw std::runtime_error("duplicate key");
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return json::parse(text, callback, true, false);
  } catch (const std::exception& e) {
    if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<WakeWordSettings, std::string> from_json(const json& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected an object of wake-word settings"));
  WakeWordSettings s;
  if (auto it = value.find("enabled"); it != value.end()) {
    if (!it->is_boolean()) return std::unexpected(std::string("`enabled`: expected a boolean"));
    s.enabled = it->get<bool>();
  }
  if (auto it = value.find("deviceId"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("`deviceId`: expected a string or null"));
    s.device_id = it->get<std::string>();
  }
  if (auto it = value.find("sensitivity"); it != value.end()) {
    // Only a plain integer: 50.0, 5e1 and negatives are refused.
    // (A signed integer that is not negative comes from a value built in memory, not from text.)
    if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) ||
        it->get<std::uint64_t>() > 255)
      return std::unexpected(std::string("`sensitivity`: expected an integer from 0 to 255"));
    s.sensitivity = static_cast<std::uint8_t>(it->get<std::uint64_t>());
  }
  if (auto it = value.find("logInferences"); it != value.end()) {
    if (!it->is_boolean()) return std::unexpected(std::string("`logInferences`: expected a boolean"));
    s.log_inferences = it->get<bool>();
  }
  if (auto it = value.find("thresholdOverride"); it != value.end() && !it->is_null()) {
    if (!it->is_number()) return std::unexpected(std::string("`thresholdOverride`: expected a number or null"));
    // Held as a 32-bit float; a number past its range becomes an infinity (refused by the range
    // check of the settings command) rather than an undefined conversion.
    double d = it->get<double>();
    s.threshold_override = std::abs(d) > std::numeric_limits<float>::max()
                               ? std::copysign(std::numeric_limits<float>::infinity(), d)
                               : static_cast<float>(d);
  }
  return s;
}

std::expected<WakeWordSettings, std::string> parse_settings(const std::string& text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return from_json(*parsed);
}

std::string write_settings(const WakeWordSettings& s) {
  auto text = [](const std::optional<std::string>& v) {
    return v ? json(*v).dump(-1, ' ', false, json::error_handler_t::replace) : std::string("null");
  };
  std::string out = "{\n";
  out += "  \"enabled\": " + std::string(s.enabled ? "true" : "false") + ",\n";
  out += "  \"deviceId\": " + text(s.device_id) + ",\n";
  out += "  \"sensitivity\": " + std::to_string(s.sensitivity) + ",\n";
  out += "  \"logInferences\": " + std::string(s.log_inferences ? "true" : "false") + ",\n";
  out += "  \"thresholdOverride\": " +
         (s.threshold_override ? number_text::shortest(*s.threshold_override) : std::string("null")) + "\n";
  out += "}";
  return out;
}

nlohmann::ordered_json to_json(const WakeWordSettings& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  j["deviceId"] = s.device_id ? nlohmann::ordered_json(*s.device_id) : nlohmann::ordered_json(nullptr);
  j["sensitivity"] = s.sensitivity;
  j["logInferences"] = s.log_inferences;
  j["thresholdOverride"] =
      s.threshold_override ? nlohmann::ordered_json(number_text::json_number(*s.threshold_override)) : nlohmann::ordered_json(nullptr);
  return j;
}

WakeWordSettings load_settings(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  auto s = parse_settings(ss.str());  // the parser refuses text that is not UTF-8
  return s ? *s : WakeWordSettings{};
}

std::expected<void, std::string> save_settings(const fs::path& path, const WakeWordSettings& settings) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  velora_tools::AtomicWriteOptions options;
  options.bare_os_error = true;
  return velora_tools::write_file_atomic(path, write_settings(settings), options);
}

nlohmann::ordered_json to_json(const MicrophoneInfo& info) {
  nlohmann::ordered_json j;
  j["id"] = info.id;
  j["name"] = info.name;
  j["isDefault"] = info.is_default;
  return j;
}

void sort_microphones(std::vector<MicrophoneInfo>& list) {
  std::stable_sort(list.begin(), list.end(), [](const MicrophoneInfo& a, const MicrophoneInfo& b) {
    if (a.is_default != b.is_default) return a.is_default;
    return a.name < b.name;  // std::string compares bytes as unsigned char
  });
}

}  // namespace velora_lib::wake_word::config
