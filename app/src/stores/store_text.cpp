#include "stores/store_text.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "velora_base/disk_full.hpp"
#include "velora_base/os_error.hpp"
#include "velora_base/text.hpp"

namespace velora_lib::store_text {

bool valid_utf8(std::string_view bytes) { return velora_base::text::is_valid_utf8(bytes); }

std::string lossy(std::string_view bytes) { return velora_base::text::repair_utf8(bytes); }

std::string_view trim(std::string_view text) { return velora_base::text::trim(text); }

std::string os_error(int error_number) { return velora_base::os_error_text(error_number); }

std::string write_refused(const std::filesystem::path& path, int error_number) {
  const std::string shown = path_text(path);
  if (velora_base::is_disk_full(error_number)) return velora_base::disk_full_text(shown);
  if (error_number == EROFS) return velora_base::read_only_text(shown);
  if (error_number == EACCES || error_number == EPERM) return fmt::format("Нет прав на запись: {} не записан.", shown);
  return os_error(error_number);
}

bool is_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

std::string upper(std::string_view text) {
  const std::string repaired = lossy(text);
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(repaired.data(), static_cast<int32_t>(repaired.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace velora_lib::store_text
