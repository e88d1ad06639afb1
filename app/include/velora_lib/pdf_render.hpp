#pragma once
// PDF pages as RGBA bitmaps (poppler), painted over opaque white, for text recognition of scans.
// The pages of a file from outside are drawn by a reader worker (velora_tools/pdf.hpp), under its
// memory and time limits, never in the program.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "velora_tools/cancel.hpp"
#include "velora_tools/pdf.hpp"

namespace velora_lib::pdf_render {

struct Bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows top down, no gaps
};

struct RenderedPage {
  std::uint32_t page = 0;  // 1-based
  Bitmap image;
};

using velora_tools::pdf_tools::kMaxDpi;
using velora_tools::pdf_tools::kMaxSide;
using velora_tools::pdf_tools::kMinDpi;

// One page per requested number, in the requested order (repeats rendered again), or the first
// failure. The dpi is clamped to 72..400 and the longest side to 1..8192. A stop of `guard` ends
// the drawing where it stands.
std::expected<std::vector<RenderedPage>, std::string> render_pages(const std::filesystem::path& path,
                                                                   const std::vector<std::uint32_t>& pages,
                                                                   std::uint32_t dpi, std::uint32_t side_limit,
                                                                   const velora_tools::cancel::CancelGuard* guard = nullptr);

// The file checks of render_pages: exists, not a folder, "%PDF-" within the first 1024 bytes.
std::expected<void, std::string> check_pdf_file(const std::filesystem::path& path);

// One page of the PDF the caller opened (workspace::open_input) as `path`, after the header check
// of render_pages, drawn at `dpi` within `side_limit` and made ready for the vision model by the
// worker (velora_tools::pdf_tools::draw_page_for_vision): the program gets the encoded picture.
std::expected<velora_tools::vision::EncodedImage, std::string> render_for_vision(
    const velora_tools::workspace::InputFile& file, const std::filesystem::path& path, std::uint32_t page,
    std::uint32_t dpi, std::uint32_t side_limit, const velora_tools::cancel::CancelGuard* guard);

// "страница", "страницы" or "страниц" agreeing with n.
inline const char* pages_word(std::uint64_t n) { return velora_tools::pdf_tools::pages_word(n); }

// The pixel size of a page of w × h units at `dpi` within `side_limit` (both already clamped).
using velora_tools::pdf_tools::PixelSize;
using velora_tools::pdf_tools::pixel_size;

}  // namespace velora_lib::pdf_render
