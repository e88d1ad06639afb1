// One page of a PDF drawn with poppler over opaque white, for the recognition of scans, and the
// sizes of the pages a conversion draws. It runs where the pages of a file from outside are read: in
// a reader worker (src/pdf/through_worker.cpp).

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "pdf/engine.hpp"
#include "pdf/page_files.hpp"
#include "velora_tools/pdf.hpp"

namespace velora_tools::pdf_tools {

namespace {

void quiet_poppler() {
  static std::once_flag once;
  // The renderer's own complaints about damaged files would only clutter stderr: the caller gets a
  // sentence of ours.
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// Whether the file carries an encryption dictionary: poppler answers nothing both for damage and
// for a password, and a damaged file has none. Read a block at a time.
bool mentions_encryption(const std::filesystem::path& reach) {
  std::ifstream in(reach, std::ios::binary);
  constexpr std::string_view kKey = "/Encrypt";
  std::string carry;
  char block[64 * 1024];
  while (in) {
    in.read(block, sizeof block);
    std::string piece = carry + std::string(block, static_cast<std::size_t>(in.gcount()));
    if (piece.find(kKey) != std::string::npos) return true;
    carry = piece.size() >= kKey.size() ? piece.substr(piece.size() - kKey.size() + 1) : piece;
  }
  return false;
}

}  // namespace

namespace {

std::expected<PageBitmap, std::string> render_one(poppler::document& doc, std::uint32_t number, std::uint32_t dpi,
                                                  std::uint32_t side_limit) {
  std::unique_ptr<poppler::page> page(doc.create_page(int(number) - 1));
  if (!page) return std::unexpected(fmt::format("Страница {} не читается", number));
  const auto media = page->page_rect(poppler::media_box);
  const auto crop = page->page_rect(poppler::crop_box);
  const auto box = crop.width() > 0 && crop.height() > 0 ? crop : media;
  double W = std::abs(box.width()), H = std::abs(box.height());
  const auto orientation = page->orientation();
  if (orientation == poppler::page::landscape || orientation == poppler::page::seascape) std::swap(W, H);
  if (!(W > 0) || !(H > 0) || !std::isfinite(W) || !std::isfinite(H)) {
    return std::unexpected(fmt::format("Страница {} пустая: у неё нулевой размер", number));
  }
  const PixelSize size = pixel_size(W, H, dpi, side_limit);
  const double xres = 72.0 * size.width / W;
  const double yres = 72.0 * size.height / H;

  PageBitmap bitmap;
  bitmap.width = size.width;
  bitmap.height = size.height;
  try {
    // White and opaque where the renderer paints nothing.
    bitmap.rgba.assign(std::size_t(size.width) * size.height * 4, 255);
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("Страница {} не отрисована: не хватило памяти", number));
  }
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_hinting, false);
  renderer.set_paper_color(0xffffffff);
  renderer.set_image_format(poppler::image::format_argb32);
  poppler::image img = renderer.render_page(page.get(), xres, yres, 0, 0, int(size.width), int(size.height));
  if (!img.is_valid() || img.width() <= 0 || img.height() <= 0) {
    return std::unexpected(fmt::format("Страница {} не отрисована: растр {}×{} не создан", number, size.width, size.height));
  }
  // ARGB32 is B, G, R, A in memory (premultiplied; the white paper makes every pixel opaque).
  const int rows = std::min<int>(img.height(), int(size.height));
  const int cols = std::min<int>(img.width(), int(size.width));
  const char* data = img.const_data();
  for (int y = 0; y < rows; ++y) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(data + std::size_t(y) * img.bytes_per_row());
    std::uint8_t* dst = bitmap.rgba.data() + std::size_t(y) * size.width * 4;
    for (int x = 0; x < cols; ++x) {
      dst[x * 4 + 0] = src[x * 4 + 2];
      dst[x * 4 + 1] = src[x * 4 + 1];
      dst[x * 4 + 2] = src[x * 4 + 0];
      dst[x * 4 + 3] = 255;
    }
  }
  if (bitmap.rgba.size() != std::size_t(size.width) * size.height * 4) {
    return std::unexpected(fmt::format("Страница {} не отрисована: размер растра не сошёлся", number));
  }
  return bitmap;
}

}  // namespace

std::expected<std::vector<PageBox>, std::string> engine::page_boxes(const std::filesystem::path& reach) {
  quiet_poppler();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(reach.string()));
  if (!doc || doc->is_locked() || doc->pages() <= 0) return std::unexpected(std::string(kNoPageBoxes));
  std::vector<PageBox> boxes;
  boxes.reserve(std::size_t(doc->pages()));
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) return std::unexpected(std::string(kNoPageBoxes));
    const auto box = page->page_rect(poppler::media_box);
    boxes.push_back(PageBox{std::abs(box.width()), std::abs(box.height())});
  }
  return boxes;
}

std::expected<std::vector<PageBitmap>, std::string> engine::render_pages(const std::filesystem::path& reach,
                                                                         const std::string& shown,
                                                                         const std::vector<std::uint32_t>& pages,
                                                                         std::uint32_t dpi, std::uint32_t side_limit) {
  quiet_poppler();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(reach.string()));
  if (!doc) {
    if (mentions_encryption(reach)) {
      return std::unexpected(
          fmt::format("PDF защищён паролем на открытие — без пароля страницы не нарисовать: {}", shown));
    }
    return std::unexpected(fmt::format("PDF не открылся — файл повреждён или его формат не поддерживается: {}", shown));
  }
  if (doc->is_locked()) {
    return std::unexpected(fmt::format("PDF защищён паролем на открытие — без пароля страницы не нарисовать: {}", shown));
  }
  const int count = doc->pages();
  if (count <= 0) return std::unexpected(fmt::format("В PDF нет ни одной страницы: {}", shown));
  // Every page asked for is there before any is drawn.
  for (const std::uint32_t p : pages) {
    if (p == 0 || p > std::uint32_t(count)) {
      return std::unexpected(fmt::format("Страницы {} нет: в документе {} {}", p, count, pages_word(std::uint64_t(count))));
    }
  }
  std::vector<PageBitmap> out;
  out.reserve(pages.size());
  for (const std::uint32_t p : pages) {
    auto drawn = render_one(*doc, p, dpi, side_limit);
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    out.push_back(std::move(*drawn));
  }
  return out;
}

}  // namespace velora_tools::pdf_tools
