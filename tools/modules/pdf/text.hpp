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
  // The pages (1-based, in the order read) whose content shows more than the extractor can hold:
  // their text is read as the empty text, and the page named here.
  const std::vector<std::uint32_t>& too_heavy_pages() const { return heavy_; }

 private:
  bool too_heavy(std::uint32_t index);
  struct Impl;
  explicit ExtractorPages(std::unique_ptr<Impl> impl, std::uint32_t count);
  std::unique_ptr<Impl> impl_;
  std::uint32_t count_ = 0;
  std::vector<std::uint32_t> heavy_;
};

// The bytes of strings a page's content may show for its text to be read: each glyph costs the
// extractor about a hundred bytes until the page is done, and no page a person reads shows a
// million characters.
inline constexpr std::uint64_t kMaxShownBytesPerPage = 4'000'000;
// Whether the page's content streams show more than that (counted as they decode, stopped there).
bool too_heavy_for_text(QPDFObjectHandle page);
// "Страница N слишком тяжела для чтения текста: …" (or the same of several pages).
std::string too_heavy_text(const std::vector<std::uint32_t>& numbers);

// The document is written out again by qpdf (which mends what it can) and each of its pages read
// by the extractor on its own; a page that still fails gives the empty text. One text per page
// of the page map.
std::vector<std::string> object_model_page_texts(Document& doc);

// The empty text for a page whose text is not readable: nothing but white space, control
// characters, replacement characters or private-use code points (what a font without a Unicode
// map gives). Otherwise the text unchanged.
std::string readable_or_empty(std::string text);

}  // namespace velora_tools::pdf_tools
