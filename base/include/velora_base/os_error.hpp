#pragma once
// The one wording of a system error that every library reports: "{description} (os error {n})".

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace velora_base {

inline std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text ? text : "Unknown error", error_number);
}

}  // namespace velora_base
