#pragma once
// Modules of the tools library: families whose libraries are heavy (the PDF tools with qpdf and
// poppler) are shared objects loaded at their first call, so a program of the library starts
// without them. A module is looked for in the "modules" folder beside the running program (the
// installed layout: the program's folder holds it), then, in a program of the build tree, in the
// build's own modules folder.

#include <cstdint>
#include <expected>

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace velora_tools::modules {

// The address of `symbol` in the module `file` (e.g. "velora-pdf.so"), which is loaded on the
// first call and kept for the life of the process; the reason as text when it cannot be loaded.
std::expected<void*, std::string> entry(std::string_view file, const char* symbol);

// The table of calls `symbol` answers in the module `file`, checked to be of this build's layout
// (the version the table starts with, then its size).
template <typename Calls>
std::expected<const Calls*, std::string> calls_of(std::string_view file, const char* symbol, std::uint32_t version) {
  auto found = entry(file, symbol);
  if (!found) return std::unexpected(found.error());
  const Calls* table = reinterpret_cast<const Calls* (*)()>(*found)();
  if (!table || table->version != version || table->size != sizeof(Calls))
    return std::unexpected(fmt::format("модуль {} другой сборки", file));
  return table;
}

}  // namespace velora_tools::modules
