#pragma once
// What the tools library and its PDF module agree on. The PDF tools need qpdf and poppler, which
// bring some thirty shared libraries and their start-up work: linked into the library, every
// program of it (velora-tool answering calc included) would pay for them at every start. So they
// are built as a module of their own (tools/modules/pdf, the file velora-pdf.so) that the library
// loads at the first PDF call (src/pdf/module.cpp) and keeps.
//
// The module calls back into the program for what the tools share (arguments, the workspace, the
// backup store, the trace): those functions are exported by every program that links the library
// (see tools/CMakeLists.txt), so module and program act on the same state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/dispatch.hpp"
#include "velora_tools/pdf.hpp"

namespace velora_tools::pdf_tools::module_abi {

// Raised whenever the table below changes, so a module of another build is refused.
inline constexpr std::uint32_t kVersion = 4;

inline constexpr const char* kFile = "velora-pdf.so";
inline constexpr const char* kEntry = "velora_pdf_module";

struct Calls {
  std::uint32_t version = kVersion;
  std::uint32_t size = sizeof(Calls);
  std::expected<nlohmann::json, std::string> (*read_pdf)(const nlohmann::json& args) = nullptr;
  std::expected<dispatch::WorkOutput, std::string> (*pages_part)(const nlohmann::json& asked, int source,
                                                                 int out) = nullptr;
  std::expected<std::vector<std::string>, std::string> (*page_texts)(const std::filesystem::path& path) = nullptr;
  std::expected<TextLayer, std::string> (*page_texts_or_blank)(const std::filesystem::path& path,
                                                               const nlohmann::json& args,
                                                               std::size_t wanted) = nullptr;
  std::expected<std::vector<PageBitmap>, std::string> (*render_pages)(const std::filesystem::path& reach,
                                                                      const std::string& shown,
                                                                      const std::vector<std::uint32_t>& pages,
                                                                      std::uint32_t dpi, std::uint32_t side_limit) = nullptr;
  std::expected<MergeFacts, std::string> (*merge_into)(const std::vector<std::filesystem::path>& sources, int out,
                                                       const std::string& shown) = nullptr;
  std::expected<std::vector<PageBox>, std::string> (*page_boxes)(const std::filesystem::path& reach) = nullptr;
  std::uint64_t (*pages_read)() = nullptr;
};

// The module's one exported entry point: its table of calls.
using Entry = const Calls* (*)();

// The table, loaded at the first call that needs it (module.cpp), or why it cannot be.
std::expected<const Calls*, std::string> calls();
// "Инструменты PDF недоступны: {}".
std::string unavailable(const std::string& why);

}  // namespace velora_tools::pdf_tools::module_abi
