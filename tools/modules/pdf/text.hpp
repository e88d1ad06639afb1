#pragma once
// Page texts of a document already open in the object model: the fallback of `read_pdf` for a
// file the text extractor refuses.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pdf/document.hpp"

namespace velora_tools::pdf_tools {

// Why the extractor gave no texts: its own refusal, or a fault inside the parsing code
// (`abnormal`, with the fault's message).
struct ExtractFailure {
  std::string text;
  bool abnormal = false;
};
std::expected<std::vector<std::string>, ExtractFailure> extract_pages(const std::filesystem::path& path);

// A document open in the text extractor, its pages read one at a time and only when asked for: a
// reader of the first pages of a long document pays for those pages alone.
class ExtractorPages {
 public:
  static std::expected<ExtractorPages, ExtractFailure> open(const std::filesystem::path& path);
  ExtractorPages(ExtractorPages&&) noexcept;
  ExtractorPages& operator=(ExtractorPages&&) noexcept;
  ~ExtractorPages();

  std::uint32_t count() const { return count_; }
  // The text of page `index` (0-based, below count()), as extract_pages gives it; nothing when the
  // extractor cannot build that page (extract_pages gives it the empty text); the fault's message
  // when the extractor failed abnormally on it.
  std::expected<std::optional<std::string>, std::string> text(std::uint32_t index);

 private:
  struct Impl;
  explicit ExtractorPages(std::unique_ptr<Impl> impl, std::uint32_t count);
  std::unique_ptr<Impl> impl_;
  std::uint32_t count_ = 0;
};

// The document is written out again by qpdf (which mends what it can) and each of its pages read
// by the extractor on its own; a page that still fails gives the empty text. One text per page
// of the page map.
std::vector<std::string> object_model_page_texts(Document& doc);

// The empty text for a page whose text is not readable: nothing but white space, control
// characters, replacement characters or private-use code points (what a font without a Unicode
// map gives). Otherwise the text unchanged.
std::string readable_or_empty(std::string text);

}  // namespace velora_tools::pdf_tools
