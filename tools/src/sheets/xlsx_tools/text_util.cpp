#include "sheets/xlsx_tools/text_util.hpp"

#include <fmt/format.h>

#include "velora_base/text.hpp"
#include "velora_tools/args.hpp"

namespace velora_tools::xlsx_tools::detail {

namespace text = velora_base::text;

std::string unicode_lower(std::string_view t) { return text::lower(t); }

std::string collapse_whitespace(std::string_view t) {
  std::string out;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < t.size()) {
    char32_t cp = 0;
    std::size_t n = text::decode_utf8(t, i, cp);
    const bool space = n != 0 && text::is_space(cp);
    if (n == 0) n = 1;  // a byte that is not UTF-8 is kept as it is and is never white space
    if (space) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(t.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string_view trim_unicode(std::string_view t) { return text::trim(t); }

bool is_blank(std::string_view t) {
  if (t.empty()) return true;
  // Every field of a table is asked: a first byte that starts no blank (printable ASCII, or the lead
  // of a two-byte letter from U+00C0 on, Cyrillic among them) answers without decoding.
  const auto c = static_cast<unsigned char>(t[0]);
  if ((c > 0x20 && c < 0x80) || (c >= 0xC3 && c <= 0xDF)) return false;
  return text::trim_start(t).empty();
}

std::string valid_utf8(std::string_view bytes) { return text::repair_utf8(bytes); }

std::string path_text(const std::string& native) { return args::shown_path(native); }

std::expected<InputFile, std::string> input_file(const nlohmann::json& args) {
  auto text = args::string_arg(args, "path");
  if (!text) return std::unexpected(text.error());
  auto path = args::absolute(*text);
  if (!path) return std::unexpected(path.error());
  InputFile file{*path, path_text(path->string())};
  std::error_code ec;
  const auto status = std::filesystem::status(file.path, ec);
  if (std::filesystem::is_regular_file(status)) return file;
  // A pipe or a device named like a workbook is said to be what it is, as the conversion says it.
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status))
    return std::unexpected(fmt::format("{} — не файл, а канал или устройство; такие не читаю", file.shown));
  return std::unexpected(fmt::format("Файл не найден: {}", file.shown));
}

}  // namespace velora_tools::xlsx_tools::detail
