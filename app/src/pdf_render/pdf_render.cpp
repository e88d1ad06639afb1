// PDF pages as RGBA bitmaps: the checks before the renderer (plain file operations), then poppler.
#include "velora_lib/pdf_render.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "velora_base/text.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_lib::pdf_render {
namespace {

std::string shown(const std::filesystem::path& path) { return velora_base::text::repair_utf8(path.string()); }

// A text about the descriptor's name, about the file the caller named instead.
std::string named_as(std::string text, const std::filesystem::path& reach, const std::filesystem::path& named) {
  const std::string hidden = shown(reach), seen = shown(named);
  for (auto at = text.find(hidden); at != std::string::npos; at = text.find(hidden, at + seen.size()))
    text.replace(at, hidden.size(), seen);
  return text;
}

std::string read_failure(const std::filesystem::path& path, int error) {
  if (error == ENOENT || error == ENOTDIR) return fmt::format("Файл не найден: {}", shown(path));
  return fmt::format("Файл не читается: {} ({})", shown(path), std::strerror(error));
}

void quiet_poppler() {
  static std::once_flag once;
  // The renderer's own complaints about damaged files would only clutter stderr: the caller gets a
  // sentence of ours.
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::uint64_t round_half_away(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r > 4294967295.0) return 4294967295ull;
  return static_cast<std::uint64_t>(r);
}

}  // namespace

const char* pages_word(std::uint64_t n) {
  const auto m100 = n % 100;
  if (m100 >= 11 && m100 <= 14) return "страниц";
  const auto m10 = n % 10;
  if (m10 == 1) return "страница";
  if (m10 >= 2 && m10 <= 4) return "страницы";
  return "страниц";
}

PixelSize pixel_size(double w, double h, std::uint32_t dpi, std::uint32_t side_limit) {
  double s = dpi / 72.0;
  const double longest = std::max(w, h);
  if (longest * s > side_limit) s = side_limit / longest;
  auto fit = [&](double v) {
    std::uint64_t px = round_half_away(v * s);
    if (px == 0) px = 1;
    if (px > side_limit) px = side_limit;
    return static_cast<std::uint32_t>(px);
  };
  return PixelSize{fit(w), fit(h)};
}

std::expected<void, std::string> check_pdf_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return std::unexpected(read_failure(path, ec.value()));
  if (status.type() == std::filesystem::file_type::not_found) return std::unexpected(read_failure(path, ENOENT));
  if (status.type() == std::filesystem::file_type::directory) {
    return std::unexpected(fmt::format("Это папка, а не PDF: {}", shown(path)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(read_failure(path, errno ? errno : EIO));
  char head[1024];
  in.read(head, sizeof head);
  if (in.bad()) return std::unexpected(read_failure(path, errno ? errno : EIO));
  const std::string_view first(head, std::size_t(in.gcount()));
  if (first.find("%PDF-") == std::string_view::npos) {
    return std::unexpected(fmt::format("Это не PDF: {} — в начале файла нет заголовка %PDF", shown(path)));
  }
  return {};
}

std::expected<std::vector<RenderedPage>, std::string> render_pages(const std::filesystem::path& path,
                                                                   const std::vector<std::uint32_t>& pages,
                                                                   std::uint32_t dpi, std::uint32_t side_limit) {
  if (pages.empty()) return std::unexpected(std::string("Не выбрано ни одной страницы"));
  if (std::find(pages.begin(), pages.end(), 0u) != pages.end()) {
    return std::unexpected(std::string("Страницы 0 нет: номера страниц начинаются с 1"));
  }
  std::filesystem::path full = path;
  std::error_code ec;
  if (auto abs = std::filesystem::absolute(path, ec); !ec) full = abs;
  // Opened once, through the folder the guard holds in a guarded call, looked at on the descriptor,
  // and drawn from that very file.
  auto file = velora_tools::workspace::open_input(full);
  if (!file) {
    if (auto worded = velora_tools::workspace::reader_failure_text(file.error(), shown(full)))
      return std::unexpected(std::move(*worded));
    if (file.error().error == EISDIR) return std::unexpected(fmt::format("Это папка, а не PDF: {}", shown(full)));
    return std::unexpected(read_failure(full, file.error().error));
  }
  const std::filesystem::path reach = file->reach();
  if (auto checked = check_pdf_file(reach); !checked) return std::unexpected(named_as(checked.error(), reach, full));
  auto rendered = engine::render(reach, pages, std::clamp(dpi, kMinDpi, kMaxDpi), std::clamp(side_limit, 1u, kMaxSide));
  if (!rendered) return std::unexpected(named_as(rendered.error(), reach, full));
  return rendered;
}

namespace engine {

std::expected<std::vector<RenderedPage>, std::string> render(const std::filesystem::path& path,
                                                             const std::vector<std::uint32_t>& pages,
                                                             std::uint32_t dpi, std::uint32_t side_limit) {
  quiet_poppler();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
  if (!doc) {
    // poppler answers nothing both for damage and for a password; tell them apart by the
    // encryption dictionary, which a damaged file does not have.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find("/Encrypt") != std::string::npos) {
      return std::unexpected(
          fmt::format("PDF защищён паролем на открытие — без пароля страницы не нарисовать: {}", shown(path)));
    }
    return std::unexpected(
        fmt::format("PDF не открылся — файл повреждён или его формат не поддерживается: {}", shown(path)));
  }
  if (doc->is_locked()) {
    return std::unexpected(
        fmt::format("PDF защищён паролем на открытие — без пароля страницы не нарисовать: {}", shown(path)));
  }
  const int count = doc->pages();
  if (count <= 0) return std::unexpected(fmt::format("В PDF нет ни одной страницы: {}", shown(path)));
  for (std::uint32_t p : pages) {
    if (p > std::uint32_t(count)) {
      return std::unexpected(fmt::format("Страницы {} нет: в документе {} {}", p, count, pages_word(std::uint64_t(count))));
    }
  }

  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_hinting, false);
  renderer.set_paper_color(0xffffffff);
  renderer.set_image_format(poppler::image::format_argb32);

  std::vector<RenderedPage> out;
  out.reserve(pages.size());
  for (std::uint32_t number : pages) {
    std::unique_ptr<poppler::page> page(doc->create_page(int(number) - 1));
    if (!page) return std::unexpected(fmt::format("Страница {} не читается", number));
    auto media = page->page_rect(poppler::media_box);
    auto crop = page->page_rect(poppler::crop_box);
    auto box = crop.width() > 0 && crop.height() > 0 ? crop : media;
    double W = std::abs(box.width()), H = std::abs(box.height());
    const auto orientation = page->orientation();
    if (orientation == poppler::page::landscape || orientation == poppler::page::seascape) std::swap(W, H);
    if (!(W > 0) || !(H > 0) || !std::isfinite(W) || !std::isfinite(H)) {
      return std::unexpected(fmt::format("Страница {} пустая: у неё нулевой размер", number));
    }
    const PixelSize size = pixel_size(W, H, dpi, side_limit);
    const double xres = 72.0 * size.width / W;
    const double yres = 72.0 * size.height / H;

    Bitmap bitmap;
    bitmap.width = size.width;
    bitmap.height = size.height;
    try {
      // White and opaque where the renderer paints nothing.
      bitmap.rgba.assign(std::size_t(size.width) * size.height * 4, 255);
    } catch (const std::bad_alloc&) {
      return std::unexpected(fmt::format("Страница {} не отрисована: не хватило памяти", number));
    }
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
    out.push_back(RenderedPage{number, std::move(bitmap)});
  }
  return out;
}

}  // namespace engine

}  // namespace velora_lib::pdf_render
