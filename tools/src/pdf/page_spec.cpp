// The page-spec language of the PDF tools: "1-3,7", "-3", "5-", "-".

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "pdf/text_util.hpp"
#include "velora_tools/pdf.hpp"

namespace velora_tools::pdf_tools {

namespace {

// Decimal, unsigned 32-bit, an optional leading plus sign.
std::optional<std::uint32_t> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<PageList, std::string> parse_page_spec(std::string_view spec, std::uint32_t page_count) {
  PageList pages;
  std::unordered_set<std::uint32_t> seen;
  std::size_t from = 0;
  while (from <= spec.size()) {
    const std::size_t comma = spec.find(',', from);
    const std::size_t stop = comma == std::string_view::npos ? spec.size() : comma;
    const std::string_view piece = trim(spec.substr(from, stop - from));
    from = stop + 1;
    if (piece.empty()) continue;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    if (const std::size_t dash = piece.find('-'); dash != std::string_view::npos) {
      const std::string_view left = trim(piece.substr(0, dash));
      const std::string_view right = trim(piece.substr(dash + 1));
      const auto a = left.empty() ? std::optional<std::uint32_t>(1) : parse_number(left);
      const auto b = right.empty() ? std::optional<std::uint32_t>(page_count) : parse_number(right);
      if (!a || !b) return std::unexpected(fmt::format("Страницы «{}» не распознаны", piece));
      start = *a;
      end = *b;
    } else {
      const auto n = parse_number(piece);
      if (!n) return std::unexpected(fmt::format("Страницы «{}» не распознаны: нужен вид 1-3,7", piece));
      start = end = *n;
    }
    if (start == 0 || end == 0 || end < start) {
      return std::unexpected(fmt::format("Страницы «{}»: номера начинаются с 1, начало не больше конца", piece));
    }
    if (start > page_count) {
      return std::unexpected(fmt::format("Страницы «{}»: в документе всего {}", piece, page_count));
    }
    const std::uint32_t last = std::min(end, page_count);
    for (std::uint32_t p = start;; ++p) {
      if (seen.insert(p).second) pages.push_back(p);
      if (p == last) break;
    }
  }
  if (pages.empty()) return std::unexpected(std::string("Не выбрано ни одной страницы"));
  return pages;
}

std::string format_page_spec(const PageList& pages) {
  std::string out;
  std::size_t i = 0;
  while (i < pages.size()) {
    std::size_t j = i;
    while (j + 1 < pages.size() && pages[j] != UINT32_MAX && pages[j + 1] == pages[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += j > i ? fmt::format("{}-{}", pages[i], pages[j]) : fmt::format("{}", pages[i]);
    i = j + 1;
  }
  return out;
}

std::expected<PageList, std::string> selected_pages(const nlohmann::json& args, std::uint32_t page_count) {
  if (args.is_object()) {
    const auto it = args.find("pages");
    if (it != args.end() && it->is_string()) {
      const std::string& spec = it->get_ref<const std::string&>();
      if (!trim(spec).empty()) return parse_page_spec(spec, page_count == 0 ? 1 : page_count);
    }
  }
  PageList all(page_count);
  for (std::uint32_t p = 0; p < page_count; ++p) all[p] = p + 1;
  return all;
}

}  // namespace velora_tools::pdf_tools
