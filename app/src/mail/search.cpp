#include "velora_lib/integrations/mail/search.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "velora_base/text.hpp"

namespace velora_lib::integrations::mail::search {
namespace {

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Digits with an optional leading "+"; nothing else, and it must fit in 32 bits.
std::optional<std::uint32_t> unsigned_piece(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int32_t> signed_piece(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::optional<std::uint32_t> month_by_name(std::string_view s) {
  auto lowered = velora_base::text::ascii_lower(s);
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (lowered == velora_base::text::ascii_lower(kMonths[i])) return static_cast<std::uint32_t>(i + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string sanitize(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20) continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::expected<std::string, std::string> imap_date(std::string_view input) {
  auto refuse = [&] {
    return std::unexpected(fmt::format("Дату «{}» не разобрать: пишите 2026-09-01 или 01.09.2026", input));
  };
  auto text = velora_base::text::trim(input);
  std::optional<std::uint32_t> day, month;
  std::optional<std::int32_t> year;
  if (text.find('-') != std::string_view::npos) {
    auto pieces = split(text, '-');
    if (pieces.size() < 3) return refuse();
    if (auto m = unsigned_piece(pieces[1])) {
      year = signed_piece(pieces[0]);
      month = m;
      day = unsigned_piece(pieces[2]);
    } else if (auto named = month_by_name(pieces[1])) {
      day = unsigned_piece(pieces[0]);
      month = named;
      year = signed_piece(pieces[2]);
    } else {
      return refuse();
    }
  } else if (text.find('.') != std::string_view::npos) {
    auto pieces = split(text, '.');
    if (pieces.size() < 3) return refuse();
    day = unsigned_piece(pieces[0]);
    month = unsigned_piece(pieces[1]);
    year = signed_piece(pieces[2]);
  } else {
    return refuse();
  }
  if (!day || !month || !year) return refuse();
  if (*day < 1 || *day > 31 || *month < 1 || *month > 12 || *year < 1970 || *year > 2100) return refuse();
  return fmt::format("{}-{}-{}", *day, kMonths[*month - 1], *year);
}

std::expected<Criteria, std::string> build(const Filters& filters) {
  std::vector<std::string> parts;
  bool needs_charset = false;
  const std::array<std::pair<const char*, const std::optional<std::string>*>, 4> texts{{
      {"FROM", &filters.sender}, {"TO", &filters.recipient}, {"SUBJECT", &filters.subject}, {"TEXT", &filters.text}}};
  for (const auto& [key, value] : texts) {
    if (!*value) continue;
    auto trimmed = velora_base::text::trim(**value);
    if (trimmed.empty()) continue;
    auto safe = sanitize(trimmed);
    for (char c : safe) {
      if (static_cast<unsigned char>(c) >= 0x80) needs_charset = true;
    }
    parts.push_back(fmt::format("{} \"{}\"", key, safe));
  }
  if (filters.since) {
    auto d = imap_date(*filters.since);
    if (!d) return std::unexpected(d.error());
    parts.push_back("SINCE " + *d);
  }
  if (filters.before) {
    auto d = imap_date(*filters.before);
    if (!d) return std::unexpected(d.error());
    parts.push_back("BEFORE " + *d);
  }
  if (filters.unread) parts.emplace_back(*filters.unread ? "UNSEEN" : "SEEN");
  if (filters.flagged) parts.emplace_back(*filters.flagged ? "FLAGGED" : "UNFLAGGED");
  if (parts.empty()) parts.emplace_back("ALL");
  auto joined = fmt::format("{}", fmt::join(parts, " "));
  Criteria out;
  out.text = needs_charset ? "CHARSET UTF-8 " + joined : joined;
  out.attachments_only = filters.has_attachments;
  return out;
}

}  // namespace velora_lib::integrations::mail::search
