#pragma once

// A UnicodeString's text as UTF-8, as UnicodeString::toUTF8String writes it (an unpaired
// surrogate becomes U+FFFD). That member takes a ByteSink, a class with a vtable, and a program
// using it needs ICU's type description of ByteSink from its start; this goes through ICU's C
// function alone, so velora-tool can load ICU at its first call (cmake/first_call_stubs.py).
// Only for the libraries that link ICU themselves (velora_base, velora_tools).

#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <climits>
#include <string>

namespace velora_base::text {

inline std::string utf8_of(const icu::UnicodeString& u) {
  std::string out;
  const int32_t units = u.length();
  if (units <= 0 || units > INT32_MAX / 3) return out;
  // At most three bytes a UTF-16 unit: a pair's four bytes stand for two units.
  out.resize(static_cast<std::size_t>(units) * 3);
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, u.getBuffer(), units, 0xFFFD, nullptr,
                     &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace velora_base::text
