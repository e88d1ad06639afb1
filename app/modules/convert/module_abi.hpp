#pragma once
// What the conversion runner beside velora-tool and its module agree on. A conversion mostly runs
// outside programs; of the few steps done in the process, the runner takes the writing of pictures
// into one PDF from this module (the file velora-convert.so, beside velora-pdf.so) at its first use,
// and libav at the first probe (loader.cpp), so that a conversion call needing neither, a folder
// into 7z too, does not load them before it starts. The program itself links them as before. A
// PDF's page sizes come from a reader worker, through the PDF module.
//
// The module calls back into the runner for the conversion's own helpers (the runner exports
// velora_lib::convert_file's functions), so both act alike.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "velora_lib/convert_file.hpp"

namespace velora_lib::convert_file::module_abi {

// Raised whenever the table below changes, so a module of another build is refused.
inline constexpr std::uint32_t kVersion = 3;

inline constexpr const char* kFile = "velora-convert.so";
inline constexpr const char* kEntry = "velora_convert_module";

struct Calls {
  std::uint32_t version = kVersion;
  std::uint32_t size = sizeof(Calls);
  std::expected<void, std::string> (*pictures_to_pdf)(const NextPdfPage& next,
                                                      const std::filesystem::path& output) = nullptr;
};

// The module's one exported entry point: its table of calls.
using Entry = const Calls* (*)();

}  // namespace velora_lib::convert_file::module_abi
