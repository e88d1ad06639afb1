#include "velora_tools/args.hpp"

#include <chrono>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "runtime/core_text.hpp"
#include "velora_base/os_error.hpp"
#include "velora_base/text.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::args {

namespace {

bool is_blank(std::string_view s) { return core_text::trim_ws(s).empty(); }

}  // namespace

const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string shape_of(const nlohmann::json* value) {
  if (value == nullptr) return "ничего";
  switch (value->type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("логическое {}", value->get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return fmt::format("число {}", value->dump());
    case nlohmann::json::value_t::string:
      return is_blank(value->get_ref<const std::string&>()) ? "пустая строка" : "строка";
    case nlohmann::json::value_t::array:
      return fmt::format("массив из {} элементов", value->size());
    case nlohmann::json::value_t::object: {
      std::string keys;
      std::size_t n = 0;
      for (auto it = value->begin(); it != value->end() && n < 4; ++it, ++n) {
        if (n) keys += ", ";
        keys += it.key();
      }
      return "объект с ключами {" + keys + "}";
    }
    default:
      return "ничего";
  }
}

std::expected<std::string, std::string> string_arg(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* v = member(args, name);
  if (v && v->is_string() && !is_blank(v->get_ref<const std::string&>())) return v->get<std::string>();
  return std::unexpected(fmt::format("Нужен строковый аргумент {}, пришло: {}", name, shape_of(v)));
}

std::expected<double, std::string> number_arg(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* v = member(args, name);
  if (v && v->is_number()) return v->get<double>();
  return std::unexpected(fmt::format("Нужен числовой аргумент {}, пришло: {}", name, shape_of(v)));
}

std::optional<double> optional_number(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* v = member(args, name);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte an escape at `at` stands for, or -1 when none begins there.
int escaped_byte(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  if (text[at] != '\\' || text[at + 1] != 'x') return -1;
  const int hi = hex_value(text[at + 2]), lo = hex_value(text[at + 3]);
  if (hi < 0 || lo < 0) return -1;
  const int value = hi * 16 + lo;
  return value == 0x5C || value >= 0x80 ? value : -1;
}

}  // namespace

std::string shown_path(std::string_view native) {
  if (!path_needs_escape(native)) return std::string(native);
  std::string out;
  out.reserve(native.size() + 16);
  for (std::size_t i = 0; i < native.size();) {
    const auto c = static_cast<unsigned char>(native[i]);
    if (c == '\\' && escaped_byte(native, i) >= 0) {
      out += "\\x5C";
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    if (const std::size_t n = velora_base::text::decode_utf8(native, i, cp); n > 0) {
      out.append(native.substr(i, n));
      i += n;
      continue;
    }
    out += fmt::format("\\x{:02X}", c);
    ++i;
  }
  return out;
}

bool path_needs_escape(std::string_view native) {
  if (!velora_base::text::is_valid_utf8(native)) return true;
  for (auto at = native.find("\\x"); at != std::string_view::npos; at = native.find("\\x", at + 1))
    if (escaped_byte(native, at) >= 0) return true;
  return false;
}

bool escape_at(std::string_view text, std::size_t at) { return escaped_byte(text, at) >= 0; }

std::string unescape_path(std::string_view text) {
  if (text.find("\\x") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const int byte = escaped_byte(text, i); byte >= 0) {
      out += static_cast<char>(byte);
      i += 4;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::expected<std::filesystem::path, std::string> absolute(std::string_view path) {
  // The system reads a path only up to its first NUL: "a\0/../b" would act on "a", not on what was asked.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string(kNulInPathText));
  std::filesystem::path p{unescape_path(path)};
  if (p.is_absolute()) return p;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(ec.message());
  return cwd / p;
}

std::expected<void, std::string> ensure_parent(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return {};
  // In a guarded call the missing folders are made beneath the checked folder, never through a link.
  auto held = workspace::hold(path, true);
  if (!held) return std::unexpected(held.error());
  if (held->path() != path) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  // In the one shape system failures reach the agent, so the page words it too.
  if (ec) return std::unexpected(velora_base::os_error_text(ec.value()));
  return {};
}

namespace {

constexpr std::string_view kMarker = " (ВЕЛОРА";

// The base name and the number already carried by a " (ВЕЛОРА n)" ending.
std::pair<std::string, std::uint64_t> split_marker(const std::string& stem) {
  if (stem.empty() || stem.back() != ')') return {stem, 0};
  auto pos = stem.rfind(kMarker);
  if (pos == std::string::npos) return {stem, 0};
  std::string_view rest = std::string_view(stem).substr(pos + kMarker.size());
  if (rest == ")") return {stem.substr(0, pos), 1};
  if (rest.size() >= 3 && rest.front() == ' ') {
    std::string_view digits = rest.substr(1, rest.size() - 2);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t n = 0;
    if (!digits.empty() && digits.front() != '-' && digits.front() != '+') {
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && p == digits.data() + digits.size()) return {stem.substr(0, pos), n};
    }
  }
  return {stem, 0};
}

}  // namespace

std::filesystem::path copy_path_for(const std::filesystem::path& path) {
  std::string stem = core_text::lossy_utf8(path.stem().string());
  std::string ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  std::string dotted = ext.empty() ? std::string() : "." + core_text::lossy_utf8(ext);
  auto [base, start] = split_marker(stem);
  auto folder = path.parent_path();
  for (std::uint64_t n = start + 1; n <= start + 99; ++n) {
    std::string marker = n == 1 ? std::string(" (ВЕЛОРА)") : fmt::format(" (ВЕЛОРА {})", n);
    auto candidate = folder / (base + marker + dotted);
    std::error_code ec;
    (void)std::filesystem::symlink_status(candidate, ec);
    if (ec) return candidate;
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  if (secs < 0) secs = 0;
  return folder / fmt::format("{} (ВЕЛОРА {}){}", base, secs, dotted);
}

}  // namespace velora_tools::args
