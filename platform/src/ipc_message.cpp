#include "velora_platform/ipc_message.hpp"

#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "velora_base/text.hpp"

namespace velora_platform::ipc {

namespace {

template <typename Json>
std::string dump(const Json& v) {
  std::string s = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // U+2028/2029 are line terminators in older JavaScript grammars; escape them inside script text.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "\xE2\x80\xA8") == 0) { out += "\\u2028"; i += 2; }
    else if (s.compare(i, 3, "\xE2\x80\xA9") == 0) { out += "\\u2029"; i += 2; }
    else out += s[i];
  }
  return out;
}

std::optional<double> usable_id(const nlohmann::json& msg) {
  auto it = msg.find("id");
  if (it == msg.end() || !it->is_number()) return std::nullopt;
  double id = it->get<double>();
  if (!std::isfinite(id)) return std::nullopt;
  return id;
}

}  // namespace

std::expected<PageMessage, Refusal> parse_page_message(std::string_view body, std::string_view caller_label) {
  nlohmann::json msg = nlohmann::json::parse(body, nullptr, false);
  if (msg.is_discarded()) return std::unexpected(Refusal{std::nullopt, "message is not JSON"});
  if (msg.is_string()) {
    // The page may post the JSON text instead of the object.
    msg = nlohmann::json::parse(msg.get<std::string>(), nullptr, false);
    if (msg.is_discarded()) return std::unexpected(Refusal{std::nullopt, "message is not JSON"});
  }
  if (!msg.is_object()) return std::unexpected(Refusal{std::nullopt, "message is not a JSON object"});
  auto id = usable_id(msg);
  if (auto it = msg.find("label"); it != msg.end() && !(it->is_string() && it->get<std::string>() == caller_label)) {
    return std::unexpected(Refusal{id, fmt::format("message names a window label that is not the caller's ({})",
                                                   caller_label)});
  }
  PageMessage out;
  if (auto it = msg.find("emit"); it != msg.end()) {
    if (!it->is_string() || it->get<std::string>().empty()) {
      return std::unexpected(Refusal{id, "emit needs an event name"});
    }
    Emit e;
    e.id = id;
    e.event = it->get<std::string>();
    if (auto t = msg.find("target"); t != msg.end() && !t->is_null()) {
      if (!t->is_string()) return std::unexpected(Refusal{id, "emit target must be a window label or null"});
      e.target = t->get<std::string>();
    }
    if (auto p = msg.find("payload"); p != msg.end()) e.payload = *p;
    out.emit = std::move(e);
    return out;
  }
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string() || cmd->get<std::string>().empty()) {
    return std::unexpected(Refusal{id, "message has no command name"});
  }
  if (!id) return std::unexpected(Refusal{std::nullopt, "command message has no numeric id"});
  CommandCall c;
  c.id = *id;
  c.cmd = cmd->get<std::string>();
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
    if (!a->is_object()) return std::unexpected(Refusal{id, "command arguments must be a JSON object"});
    c.args = *a;
  }
  out.call = std::move(c);
  return out;
}

static std::string id_text(double id) {
  if (std::floor(id) == id && std::fabs(id) < 9.0e15) return fmt::format("{}", static_cast<long long>(id));
  return nlohmann::json(id).dump();
}

std::string resolve_script(double id, bool ok, const nlohmann::ordered_json& value) {
  return fmt::format("window.__VELORA_IPC__ && window.__VELORA_IPC__.resolve({}, {}, {});", id_text(id),
                     ok ? "true" : "false", dump(value));
}

std::string event_script(std::string_view event, const nlohmann::json& payload) {
  return fmt::format("window.__VELORA_IPC__ && window.__VELORA_IPC__.event({}, {});", dump(nlohmann::json(std::string(event))),
                     dump(payload));
}

std::string event_script_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
  return fmt::format("window.__VELORA_IPC__ && window.__VELORA_IPC__.event({}, {});", dump(nlohmann::json(std::string(event))),
                     dump(payload));
}

std::string channel_script(double channel, const nlohmann::json& message) {
  return fmt::format(
      "window.__VELORA_IPC__ && window.__VELORA_IPC__.channel && window.__VELORA_IPC__.channel({}, {});",
      id_text(channel), dump(message));
}

std::optional<std::string> ascii_json_text(std::string_view utf8) {
  std::size_t ascii = 0, other = 0;
  for (unsigned char c : utf8) {
    if (c < 0x80) ++ascii;
    else if (c >= 0xC0) ++other;  // a character's first byte
  }
  if (other == 0 || 8 * other > ascii) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(utf8.size() + utf8.size() / 2);
  auto escape = [&](char32_t unit) {
    char e[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15], kHex[unit & 15]};
    out.append(e, 6);
  };
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t run = i;
    while (i < utf8.size() && static_cast<unsigned char>(utf8[i]) < 0x80) ++i;
    out.append(utf8.substr(run, i - run));
    if (i == utf8.size()) break;
    char32_t cp = 0;
    const std::size_t n = velora_base::text::decode_utf8(utf8, i, cp);
    if (n == 0) return std::nullopt;  // not UTF-8: the caller sends the text as it is
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      escape(0xD800 + (cp >> 10));
      escape(0xDC00 + (cp & 0x3FF));
    } else {
      escape(cp);
    }
  }
  return out;
}

}  // namespace velora_platform::ipc
