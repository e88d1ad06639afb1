#include "sheets/xlsx_tools/text_util.hpp"

#include <fmt/format.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "velora_tools/args.hpp"

namespace velora_tools::xlsx_tools::detail {

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) ascii = false;
  if (ascii) {
    std::string out(text);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {
// Iterates code points; invalid bytes come as U+FFFD (never white space).
template <class F>
void each_code_point(std::string_view s, F f) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    f(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i));
  }
}
}  // namespace

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending_space = false;
  each_code_point(text, [&](UChar32 c, std::size_t b, std::size_t e) {
    if (u_isUWhiteSpace(c)) {
      pending_space = !out.empty();
      return;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(b, e - b));
  });
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t first = std::string_view::npos, last = 0;
  each_code_point(text, [&](UChar32 c, std::size_t b, std::size_t e) {
    if (u_isUWhiteSpace(c)) return;
    if (first == std::string_view::npos) first = b;
    last = e;
  });
  if (first == std::string_view::npos) return text.substr(0, 0);
  return text.substr(first, last - first);
}

bool is_blank(std::string_view text) {
  // Stops at the first character that is not white space: most fields decide on their first byte.
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  while (i < n) {
    if (p[i] < 0x80) {
      const char c = static_cast<char>(p[i]);
      if (!(c == ' ' || (c >= '\t' && c <= '\r'))) return false;
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  each_code_point(bytes, [&](UChar32 c, std::size_t b, std::size_t e) {
    if (c == 0xFFFD && !(e - b == 3 && static_cast<unsigned char>(bytes[b]) == 0xEF)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(b, e - b));
    }
  });
  return out;
}

std::string path_text(const std::string& native) { return valid_utf8(native); }

std::expected<InputFile, std::string> input_file(const nlohmann::json& args) {
  auto text = args::string_arg(args, "path");
  if (!text) return std::unexpected(text.error());
  auto path = args::absolute(*text);
  if (!path) return std::unexpected(path.error());
  InputFile file{*path, path_text(path->string())};
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file.path, ec)) return std::unexpected(fmt::format("Файл не найден: {}", file.shown));
  return file;
}

}  // namespace velora_tools::xlsx_tools::detail
