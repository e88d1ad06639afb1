#pragma once
// Runs a call into a document library and turns anything it throws into an error text, so a
// malformed file can never take a tool call (or the process) down with an exception. A real crash
// (a segmentation fault inside the library) cannot be caught in-process and is not handled here.

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace velora_tools {

namespace detail {
template <class T>
struct is_text_expected : std::false_type {};
template <class T>
struct is_text_expected<std::expected<T, std::string>> : std::true_type {};

inline std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    std::string text = e.what();
    return text.empty() ? std::string("внутренняя ошибка") : text;
  } catch (const std::string& s) {
    return s.empty() ? std::string("внутренняя ошибка") : s;
  } catch (const char* s) {
    return (s && *s) ? std::string(s) : std::string("внутренняя ошибка");
  } catch (...) {
    return "внутренняя ошибка";
  }
}
}  // namespace detail

// An operation that returns std::expected<T, std::string> keeps its own errors and gets the thrown
// text as one more; any other result R becomes std::expected<R, std::string>.
template <class F>
auto guarded(F&& operation) {
  using R = std::invoke_result_t<F&>;
  if constexpr (detail::is_text_expected<R>::value) {
    try {
      return R(operation());
    } catch (...) {
      return R(std::unexpected(detail::current_exception_text()));
    }
  } else if constexpr (std::is_void_v<R>) {
    using Out = std::expected<void, std::string>;
    try {
      operation();
      return Out();
    } catch (...) {
      return Out(std::unexpected(detail::current_exception_text()));
    }
  } else {
    using Out = std::expected<R, std::string>;
    try {
      return Out(operation());
    } catch (...) {
      return Out(std::unexpected(detail::current_exception_text()));
    }
  }
}

}  // namespace velora_tools
