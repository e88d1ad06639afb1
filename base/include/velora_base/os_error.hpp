#pragma once
// The one wording of a system error that every library reports: "{description} (os error {n})".
// The description is the C library's in the C locale, whatever the desktop's language: it is part
// of what tools answer and what the stored texts hold.

#include <string.h>

#include <string>

#include <fmt/format.h>

#include "velora_base/process_locale.hpp"

namespace velora_base {

inline std::string os_error_text(int error_number) {
  const char* text = ::strerror_l(error_number, process_locale::c_locale());
  return fmt::format("{} (os error {})", text ? text : "Unknown error", error_number);
}

}  // namespace velora_base
