// The page runs of a PDF for pdftoppm, from the sizes of its pages' media boxes. A reader worker
// reads them (pdf_tools::page_boxes) from the very file the conversion holds, under a PDF reading's
// limits: a file that would take gigabytes to parse takes only the worker.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "velora_lib/convert_file.hpp"
#include "velora_lib/pdf_render.hpp"
#include "velora_tools/pdf.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_lib::convert_file {

std::expected<std::vector<PageRun>, std::string> page_runs(const fs::path& pdf, std::uint32_t dpi,
                                                           const CancelGuardPtr& guard) {
  // The conversion's link to the source it holds: what opens here is that file, whatever its name
  // leads to meanwhile. What does not open as a file goes to pdftoppm as it is, which answers for it.
  const int fd = ::open(pdf.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::vector<PageRun>();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::vector<PageRun>();
  }
  const velora_tools::workspace::InputFile file(fd, st);
  auto boxes = velora_tools::pdf_tools::page_boxes(file, pdf.string(), guard.get());
  if (!boxes) return std::unexpected(std::move(boxes.error()));
  std::vector<PageRun> runs;
  for (std::size_t i = 0; i < boxes->size(); ++i) {
    // pdftoppm draws the media box and turns the picture by the page's rotation afterwards, so
    // the size it is told is that of the unturned box.
    const double w = (*boxes)[i].width, h = (*boxes)[i].height;
    if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h)) return std::vector<PageRun>();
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
