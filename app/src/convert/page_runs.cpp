// The page runs of a PDF for pdftoppm, read with poppler. Apart from the engine step (produce.cpp)
// so that the conversion runner beside velora-tool takes it, with poppler, from its module at the
// first PDF it draws (app/modules/convert).

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "velora_lib/convert_file.hpp"
#include "velora_lib/pdf_render.hpp"

namespace velora_lib::convert_file {

std::vector<PageRun> page_runs(const fs::path& pdf, std::uint32_t dpi) {
  static std::once_flag quiet;
  // poppler's own complaints about a damaged file would only clutter stderr: pdftoppm answers.
  std::call_once(quiet, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
  if (!doc || doc->is_locked() || doc->pages() <= 0) return {};
  std::vector<PageRun> runs;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) return {};
    // pdftoppm draws the media box and turns the picture by the page's rotation afterwards, so
    // the size it is told is that of the unturned box.
    const auto box = page->page_rect(poppler::media_box);
    const double w = std::abs(box.width()), h = std::abs(box.height());
    if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h)) return {};
    const auto size = pdf_render::pixel_size(w, h, dpi, std::numeric_limits<std::uint32_t>::max());
    const std::uint32_t number = static_cast<std::uint32_t>(i) + 1;
    if (!runs.empty() && runs.back().width == size.width && runs.back().height == size.height &&
        runs.back().last + 1 == number) {
      runs.back().last = number;
    } else {
      runs.push_back(PageRun{number, number, size.width, size.height});
    }
  }
  return runs;
}

}  // namespace velora_lib::convert_file
