#pragma once
// The runners open some of their libraries at the first call that needs each
// (cmake/first_call_stubs.py). A library that cannot be loaded then would end the process in the
// middle of the call, with no answer and perhaps a write half done: so the libraries a call's
// family needs are loaded before the call runs, and one that fails is the call's answer. A library
// that fails anyway inside a call (one its family was not known to need) ends the process with
// the same answer, after its writes in flight are removed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora_tool_cli {

// The family of a call: the dispatcher's tool of that name (`module` empty), or the router's module
// that runs it ("browser", "vision.read_pdf_ocr", "mail.tools", "convert.convert_file", …).
// The libraries are named by their stems ("zip" for libzip.so.4); the ones a runner links the
// ordinary way are already there.
std::vector<std::string_view> call_libraries(std::string_view tool, std::string_view module);

// Loads them; the answer's text when one cannot be loaded.
std::optional<std::string> load_libraries(const std::vector<std::string_view>& stems);

// "Библиотека {library} не загружается: {why}".
std::string unloadable_text(std::string_view library, std::string_view why);

}  // namespace velora_tool_cli
