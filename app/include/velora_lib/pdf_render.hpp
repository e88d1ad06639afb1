#pragma once
// PDF pages as RGBA bitmaps (poppler), painted over opaque white, for text recognition of scans.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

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

inline constexpr std::uint32_t kMinDpi = 72, kMaxDpi = 400;
inline constexpr std::uint32_t kMaxSide = 8192;

// One page per requested number, in the requested order (repeats rendered again), or the first
// failure. The dpi is clamped to 72..400 and the longest side to 1..8192.
std::expected<std::vector<RenderedPage>, std::string> render_pages(const std::filesystem::path& path,
                                                                   const std::vector<std::uint32_t>& pages,
                                                                   std::uint32_t dpi, std::uint32_t side_limit);

// The file checks of render_pages: exists, not a folder, "%PDF-" within the first 1024 bytes.
std::expected<void, std::string> check_pdf_file(const std::filesystem::path& path);

// "страница", "страницы" or "страниц" agreeing with n.
const char* pages_word(std::uint64_t n);

// The pixel size of a page of w × h units at `dpi` within `side_limit` (both already clamped).
struct PixelSize {
  std::uint32_t width = 0, height = 0;
};
PixelSize pixel_size(double w, double h, std::uint32_t dpi, std::uint32_t side_limit);

namespace engine {
std::expected<std::vector<RenderedPage>, std::string> render(const std::filesystem::path& path,
                                                             const std::vector<std::uint32_t>& pages,
                                                             std::uint32_t dpi, std::uint32_t side_limit);
}  // namespace engine

}  // namespace velora_lib::pdf_render
