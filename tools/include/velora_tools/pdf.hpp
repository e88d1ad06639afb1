#pragma once
// The PDF tools: reading the text of chosen pages (`read_pdf`), changing the page structure of PDF
// files (`pdf_pages`), and the page-spec language ("1-3,7") they share with the OCR of scanned
// pages. Structure and writing go through qpdf, text through poppler.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/cancel.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/vision.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::pdf_tools {

// ---- page specs ----

// 1-based page numbers without repeats, in the order they were first named.
using PageList = std::vector<std::uint32_t>;

// Pieces separated by commas: "N", "A-B", "-B", "A-", "-". A range past the last page is cut there.
std::expected<PageList, std::string> parse_page_spec(std::string_view spec, std::uint32_t page_count);

// Runs that rise by exactly one become "first-last"; pieces joined with "," ({1,2,3,7} -> "1-3,7").
std::string format_page_spec(const PageList& pages);

// "pages" of the tool arguments when it is a non-blank string, otherwise every page.
std::expected<PageList, std::string> selected_pages(const nlohmann::json& args, std::uint32_t page_count);

// ---- page text ----

// One text per page, in page order, from the text extractor; never throws.
std::expected<std::vector<std::string>, std::string> page_texts(const std::filesystem::path& path);

// The text layer as recognition needs it: the document's page count, the pages that `args`'
// "pages" chooses (selected_pages; none in a document without pages), and the texts of the first
// `wanted` of them, the only pages whose text is read. A file the extractor fails on that still
// opens as a PDF gives empty texts (so its pages go to recognition as scans).
struct TextLayer {
  std::uint32_t page_count = 0;
  PageList selected;
  std::vector<std::string> texts;  // of selected[0], selected[1], … (at most `wanted`)
};
std::expected<TextLayer, std::string> page_texts_or_blank(const std::filesystem::path& path,
                                                          const nlohmann::json& args, std::size_t wanted);

namespace test_hooks {
// How many page texts the extractor has read in this process so far, whatever asked for them.
std::uint64_t pages_read();
}  // namespace test_hooks

// ---- page drawing ----

// A page drawn over opaque white: 4 bytes a pixel (red, green, blue, alpha), rows top down, no gaps.
struct PageBitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

inline constexpr std::uint32_t kMinDpi = 72, kMaxDpi = 400;
inline constexpr std::uint32_t kMaxSide = 8192;

// The pixel size of a page of w × h units at `dpi` within `side_limit` (both already clamped):
// the scale dpi/72, less when the longer side would pass the limit; each side rounded half away
// from zero, at least 1 and at most the limit.
struct PixelSize {
  std::uint32_t width = 0, height = 0;
};
inline PixelSize pixel_size(double w, double h, std::uint32_t dpi, std::uint32_t side_limit) {
  double s = dpi / 72.0;
  const double longest = std::max(w, h);
  if (longest * s > side_limit) s = side_limit / longest;
  const auto fit = [&](double v) {
    const double r = std::round(v * s);
    std::uint64_t px = !(r > 0) ? 0 : r > 4294967295.0 ? 4294967295ull : static_cast<std::uint64_t>(r);
    if (px == 0) px = 1;
    if (px > side_limit) px = side_limit;
    return static_cast<std::uint32_t>(px);
  };
  return PixelSize{fit(w), fit(h)};
}

// "страница", "страницы" or "страниц" agreeing with n.
const char* pages_word(std::uint64_t n);

// The pages (1-based, in the order asked, repeats drawn again) of the PDF that `reach` names, drawn
// over white in this process at `dpi` within `side_limit` (both already clamped): every page is
// checked to be there before any is drawn. The texts name the file `shown`. A file from outside is
// drawn this way only by a reader worker (draw_pages below).
std::expected<std::vector<PageBitmap>, std::string> render_pages(const std::filesystem::path& reach,
                                                                 const std::string& shown,
                                                                 const std::vector<std::uint32_t>& pages,
                                                                 std::uint32_t dpi, std::uint32_t side_limit);

// ---- through the reader worker ----
// A PDF from outside is parsed and drawn by a reader worker (reader_worker.hpp), never in the
// program: these calls take the file the caller opened once (workspace::open_input) and hand its
// descriptor to the worker, which reads that very file whatever its name leads to meanwhile. They
// run under the limits of a PDF's reading and a stop of `guard` ends the worker; a worker that
// reaches a limit is read_pdf's sentence naming `shown`.

// page_texts_or_blank of the file, read there.
std::expected<TextLayer, std::string> text_layer(const workspace::InputFile& file, const std::string& shown,
                                                 const nlohmann::json& args, std::size_t wanted,
                                                 const cancel::CancelGuard* guard);

// render_pages of the file, drawn there (the dpi clamped to kMinDpi..kMaxDpi, the side limit to
// 1..kMaxSide).
std::expected<std::vector<PageBitmap>, std::string> draw_pages(const workspace::InputFile& file,
                                                               const std::string& shown,
                                                               const std::vector<std::uint32_t>& pages,
                                                               std::uint32_t dpi, std::uint32_t side_limit,
                                                               const cancel::CancelGuard* guard);
// One page drawn so and made ready for the vision model there as well: flattened onto white,
// under the pixel ceiling and encoded under the cap without trying PNG (vision.hpp). The program
// gets the encoded picture alone, never the page's pixels.
std::expected<vision::EncodedImage, std::string> draw_page_for_vision(const workspace::InputFile& file,
                                                                      const std::string& shown, std::uint32_t page,
                                                                      std::uint32_t dpi, std::uint32_t side_limit,
                                                                      const cancel::CancelGuard* guard);

// The size of a page's media box, in units of 1/72 inch (as the file gives it: nothing checked).
struct PageBox {
  double width = 0, height = 0;
};
// Every page's box in page order, read there; none when the renderer cannot read the file (damaged,
// locked by a password, no page). For a conversion that tells its drawing program each page's size.
std::expected<std::vector<PageBox>, std::string> page_boxes(const workspace::InputFile& file, const std::string& shown,
                                                           const cancel::CancelGuard* guard);

// What a merge read: each source's page count, in order, and the merged document's.
struct MergeFacts {
  std::vector<std::uint32_t> source_pages;
  std::uint32_t pages = 0;
};
// The sources (absolute paths, opened through the calling thread's folders) merged into the file
// open for reading and writing as `out` (written from its start; `shown` names it in the texts), by
// a reader worker that reads each source through a window of it and writes the result a block at
// a time; a stop of `guard` ends it. Its time is that of a sheet's reading: a merge of many long
// documents takes a while.
std::expected<MergeFacts, std::string> merge_into(const std::vector<std::filesystem::path>& sources, int out,
                                                  const std::string& shown, const cancel::CancelGuard* guard = nullptr);

// The worker parts of read_pdf's row (the text layer, the drawing and the page boxes above, on the
// descriptor they came with) and of pdf_pages's (its operations), run where a worker does them
// (dispatch::WorkerPart).
std::expected<dispatch::WorkOutput, std::string> read_pdf_part(dispatch::WorkInput& input);
std::expected<dispatch::WorkOutput, std::string> pdf_pages_part(dispatch::WorkInput& input);

// ---- tools ----

std::expected<nlohmann::json, std::string> read_pdf(const nlohmann::json& args);
// Every operation parses and writes in a reader worker, under the limits of a sheet's reading, into
// a file the program made; the program puts each result in place with the backup step. A stop of
// `guard` ends the worker, and nothing is put in place after it.
std::expected<dispatch::PdfPagesOutcome, std::string> pdf_pages(const nlohmann::json& args,
                                                                const cancel::CancelGuardPtr& guard = nullptr);

}  // namespace velora_tools::pdf_tools
