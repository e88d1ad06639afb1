#include "velora_base/disk_full.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace velora_base {

namespace {

constexpr std::string_view kSentenceStart = "На диске не хватает места: ";

// The C library's descriptions in the C locale (every system text we pass on should be worded
// there) and, for a library that asked the C library in the desktop's language, in Russian; and our
// own "(os error {n})" shape of the two numbers, where the number must end with the shape:
// "(os error 280)" is not ENOSPC.
constexpr std::string_view kSigns[] = {"No space left on device", "Disk quota exceeded",
                                       "На устройстве не осталось свободного места", "Превышена дисковая квота",
                                       "(os error 28)", "(os error 122)"};

}  // namespace

bool is_disk_full(int error_number) { return error_number == ENOSPC || error_number == EDQUOT; }

bool is_disk_full(std::string_view error_text) {
  if (error_text.find(kSentenceStart) != std::string_view::npos) return true;
  for (std::string_view sign : kSigns)
    if (error_text.find(sign) != std::string_view::npos) return true;
  return false;
}

std::string disk_full_text(std::string_view path) {
  return fmt::format("{}{} не записан. Освободите место и повторите.", kSentenceStart, path);
}

constexpr std::string_view kReadOnlyStart = "Диск только для чтения: ";

std::string read_only_text(std::string_view path) { return fmt::format("{}{} не записан.", kReadOnlyStart, path); }

bool is_read_only_text(std::string_view text) { return text.starts_with(kReadOnlyStart); }

std::string write_failure(std::string_view path, std::string error_text) {
  if (!is_disk_full(std::string_view(error_text))) return error_text;
  return disk_full_text(path);
}

}  // namespace velora_base
