#pragma once
// What the PDF tools' program side (src/pdf) and their module (modules/pdf), which parses in a
// reader worker, both say of files: how a source is opened and how the files pdf_pages makes are
// named.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "velora_tools/workspace.hpp"

namespace velora_tools::pdf_tools {

// The PDF opened for reading as every reader of the tools opens a file (workspace::open_input),
// or the refusal in words: «Файл не найден» for what is not there, the pipe-or-device sentence
// for what is not a file, "PDF не открыт: {}: {}" for the system's other refusals. (The tools
// library's; the module calls it back.)
std::expected<workspace::InputFile, std::string> open_pdf(const std::filesystem::path& path);

// The file name's own bytes without its last extension; "документ" without a name.
inline std::string stem_of(const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return "документ";
  // The bytes of the source's own name: a file named in an old code page keeps them in its parts' names.
  return name.stem().native();
}

// The folder a path stands in ("." for a bare name).
inline std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// "{stem}_{label}.pdf" in `folder`: the name of an extract, a deletion or a split's part.
inline std::filesystem::path named_beside(const std::filesystem::path& folder, const std::filesystem::path& source,
                                          std::string_view label) {
  return folder / std::filesystem::path(fmt::format("{}_{}.pdf", stem_of(source), label));
}

// What the worker answers for a file whose page sizes its renderer cannot read (damaged, locked by
// a password, no page): an answer of no sizes to the caller. Told as a failure, so that a renderer
// that gave up for want of memory at the worker's limit is told as the file being too heavy.
inline constexpr std::string_view kNoPageBoxes =
    "Размеры страниц PDF не прочитаны: файл повреждён, защищён паролем или в нём нет страниц";

}  // namespace velora_tools::pdf_tools
