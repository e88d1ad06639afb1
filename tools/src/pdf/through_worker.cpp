// What the PDF tools read of a file from outside beyond a tool call of their own, done by a reader
// worker as the worker parts of their rows (dispatch::WorkerPart): the text layer and the drawn
// pages that the recognition of scans needs and the page sizes a conversion draws by (read_pdf's),
// and every operation of pdf_pages (pdf_pages's, from src/pdf/pages.cpp).
// The program opens each file once and hands the worker its descriptor (or, for a merge, the
// folders its call acts in), so the worker reads and draws that very file whatever its name leads
// to meanwhile; a file that takes the worker past its limits takes the worker alone.

#include <algorithm>

#include <fmt/format.h>

#include "pdf/module_abi.hpp"
#include "pdf/page_files.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/pdf.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/vision.hpp"

namespace velora_tools::pdf_tools {

namespace {

namespace rw = reader_worker;
using json = nlohmann::json;

// A name that reaches the descriptor the part got, for a reader that opens by name.
std::string reach_of(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// A text about the descriptor's name made a text about the file the caller named.
std::string named_as(std::string text, const std::string& reach, const std::string& shown) {
  for (auto at = text.find(reach); at != std::string::npos; at = text.find(reach, at + shown.size()))
    text.replace(at, reach.size(), shown);
  return text;
}

std::expected<int, std::string> the_file(const dispatch::WorkInput& in) {
  if (in.fds.size() != 1) return std::unexpected(std::string("внутренняя ошибка"));
  return in.fds.front();
}

// ---- the worker's side ----

std::expected<dispatch::WorkOutput, std::string> read_text_layer(dispatch::WorkInput& in) {
  auto fd = the_file(in);
  if (!fd) return std::unexpected(fd.error());
  const std::string shown = in.args.value("shown", "");
  const std::string reach = reach_of(*fd);
  auto layer = page_texts_or_blank(reach, in.args, in.args.value("wanted", std::size_t{0}));
  if (!layer) return std::unexpected(named_as(layer.error(), reach, shown));
  dispatch::WorkOutput out;
  json lengths = json::array();
  for (const std::string& text : layer->texts) {
    out.body += text;
    lengths.push_back(text.size());
  }
  out.answer = {{"page_count", layer->page_count}, {"selected", layer->selected}, {"lengths", std::move(lengths)}};
  return out;
}

std::expected<dispatch::WorkOutput, std::string> draw(dispatch::WorkInput& in) {
  auto fd = the_file(in);
  if (!fd) return std::unexpected(fd.error());
  const std::string shown = in.args.value("shown", "");
  const std::string reach = reach_of(*fd);
  std::vector<std::uint32_t> pages;
  for (const auto& p : in.args.value("pages", json::array())) pages.push_back(p.get<std::uint32_t>());
  const auto dpi = std::clamp(in.args.value("dpi", kMinDpi), kMinDpi, kMaxDpi);
  const auto side = std::clamp(in.args.value("side_limit", kMaxSide), 1u, kMaxSide);
  auto drawn = render_pages(reach, shown, pages, dpi, side);
  if (!drawn) return std::unexpected(named_as(drawn.error(), reach, shown));
  dispatch::WorkOutput out;
  if (!in.args.value("for_vision", false)) {
    json sizes = json::array();
    for (auto& page : *drawn) {
      sizes.push_back({page.width, page.height});
      out.body.append(reinterpret_cast<const char*>(page.rgba.data()), page.rgba.size());
      page.rgba = {};
    }
    out.answer = {{"sizes", std::move(sizes)}};
    return out;
  }
  if (drawn->size() != 1) return std::unexpected(std::string("внутренняя ошибка"));
  PageBitmap page = std::move(drawn->front());
  drawn->clear();
  auto image = vision::Image::from_pixels(page.rgba.data(), page.width, page.height, 4);
  page.rgba = {};
  if (!image) return std::unexpected(image.error());
  auto flat = vision::flatten_alpha(*image);
  if (!flat) return std::unexpected(flat.error());
  auto fitted = vision::fit_file_limit(*flat);
  if (!fitted) return std::unexpected(fitted.error());
  auto encoded = vision::encode_for_vision(*fitted, false);
  if (!encoded) return std::unexpected(encoded.error());
  out.answer = {{"mime", encoded->mime}, {"width", encoded->width}, {"height", encoded->height}};
  out.body = std::move(encoded->bytes);
  return out;
}

std::expected<dispatch::WorkOutput, std::string> boxes(dispatch::WorkInput& in) {
  auto fd = the_file(in);
  if (!fd) return std::unexpected(fd.error());
  auto c = module_abi::calls();
  if (!c) return std::unexpected(module_abi::unavailable(c.error()));
  auto read = (*c)->page_boxes(reach_of(*fd));
  if (!read) return std::unexpected(read.error());
  dispatch::WorkOutput out;
  json sizes = json::array();
  for (const auto& box : *read) sizes.push_back({box.width, box.height});
  out.answer = {{"boxes", std::move(sizes)}};
  return out;
}

// An operation on one source: the source's descriptor, then the file the result goes to.
std::expected<dispatch::WorkOutput, std::string> on_source(dispatch::WorkInput& in) {
  if (in.fds.empty() || in.fds.size() > 2) return std::unexpected(std::string("внутренняя ошибка"));
  auto c = module_abi::calls();
  if (!c) return std::unexpected(module_abi::unavailable(c.error()));
  return (*c)->pages_part(in.args, in.fds[0], in.fds.size() == 2 ? in.fds[1] : -1);
}

std::expected<dispatch::WorkOutput, std::string> merge(dispatch::WorkInput& in) {
  auto fd = the_file(in);
  if (!fd) return std::unexpected(fd.error());
  std::vector<std::filesystem::path> sources;
  for (const auto& s : in.args.value("sources", json::array()))
    sources.emplace_back(args::unescape_path(s.is_string() ? s.get<std::string>() : std::string()));
  auto c = module_abi::calls();
  if (!c) return std::unexpected(module_abi::unavailable(c.error()));
  auto facts = (*c)->merge_into(sources, *fd, in.args.value("shown", ""));
  if (!facts) return std::unexpected(facts.error());
  dispatch::WorkOutput out;
  out.answer = {{"source_pages", facts->source_pages}, {"pages", facts->pages}};
  return out;
}

// ---- the program's side ----

// A part of read_pdf's worker part, on the file the caller opened: the worker reads that very file
// (no folders go along), under the limits of a PDF's reading, and a stop of `guard` ends it.
std::expected<dispatch::WorkOutput, std::string> on_file(const workspace::InputFile& file, const std::string& shown,
                                                         const char* part, json args, const cancel::CancelGuard* guard) {
  args["part"] = part;
  args["shown"] = shown;
  return rw::work("read_pdf", rw::WorkCall{std::move(args), {}, {file.fd()}, false, true}, rw::kDocumentTime, guard,
                  {shown});
}

json draw_args(const std::vector<std::uint32_t>& pages, std::uint32_t dpi, std::uint32_t side_limit, bool for_vision) {
  return {{"pages", pages},
          {"dpi", std::clamp(dpi, kMinDpi, kMaxDpi)},
          {"side_limit", std::clamp(side_limit, 1u, kMaxSide)},
          {"for_vision", for_vision}};
}

}  // namespace

std::expected<TextLayer, std::string> text_layer(const workspace::InputFile& file, const std::string& shown,
                                                 const json& args, std::size_t wanted,
                                                 const cancel::CancelGuard* guard) {
  json asked = {{"wanted", wanted}};
  if (args.is_object()) {
    if (auto it = args.find("pages"); it != args.end()) asked["pages"] = *it;
  }
  auto out = on_file(file, shown, "text_layer", std::move(asked), guard);
  if (!out) return std::unexpected(std::move(out.error()));
  TextLayer layer;
  try {
    layer.page_count = out->answer.at("page_count").get<std::uint32_t>();
    layer.selected = out->answer.at("selected").get<PageList>();
    std::size_t at = 0;
    for (const auto& length : out->answer.at("lengths")) {
      const auto n = length.get<std::size_t>();
      if (n > out->body.size() - at) return std::unexpected(std::string("внутренняя ошибка"));
      layer.texts.push_back(out->body.substr(at, n));
      at += n;
    }
  } catch (const json::exception&) {
    return std::unexpected(std::string("внутренняя ошибка"));
  }
  return layer;
}

std::expected<std::vector<PageBitmap>, std::string> draw_pages(const workspace::InputFile& file,
                                                               const std::string& shown,
                                                               const std::vector<std::uint32_t>& pages,
                                                               std::uint32_t dpi, std::uint32_t side_limit,
                                                               const cancel::CancelGuard* guard) {
  auto out = on_file(file, shown, "draw", draw_args(pages, dpi, side_limit, false), guard);
  if (!out) return std::unexpected(std::move(out.error()));
  std::vector<PageBitmap> drawn;
  std::size_t at = 0;
  for (const auto& size : out->answer.value("sizes", json::array())) {
    PageBitmap page;
    page.width = size.at(0).get<std::uint32_t>();
    page.height = size.at(1).get<std::uint32_t>();
    const std::size_t n = std::size_t(page.width) * page.height * 4;
    if (n > out->body.size() - at) return std::unexpected(std::string("внутренняя ошибка"));
    page.rgba.assign(out->body.begin() + static_cast<std::ptrdiff_t>(at),
                     out->body.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    drawn.push_back(std::move(page));
  }
  return drawn;
}

std::expected<vision::EncodedImage, std::string> draw_page_for_vision(const workspace::InputFile& file,
                                                                      const std::string& shown, std::uint32_t page,
                                                                      std::uint32_t dpi, std::uint32_t side_limit,
                                                                      const cancel::CancelGuard* guard) {
  auto out = on_file(file, shown, "draw", draw_args({page}, dpi, side_limit, true), guard);
  if (!out) return std::unexpected(std::move(out.error()));
  vision::EncodedImage image;
  image.mime = out->answer.value("mime", "");
  image.width = out->answer.value("width", 0u);
  image.height = out->answer.value("height", 0u);
  image.bytes = std::move(out->body);
  return image;
}

std::expected<std::vector<PageBox>, std::string> page_boxes(const workspace::InputFile& file, const std::string& shown,
                                                           const cancel::CancelGuard* guard) {
  auto out = on_file(file, shown, "boxes", json::object(), guard);
  if (!out && out.error() == kNoPageBoxes) return std::vector<PageBox>();
  if (!out) return std::unexpected(std::move(out.error()));
  std::vector<PageBox> read;
  try {
    for (const auto& box : out->answer.at("boxes")) read.push_back(PageBox{box.at(0).get<double>(), box.at(1).get<double>()});
  } catch (const json::exception&) {
    return std::unexpected(std::string("внутренняя ошибка"));
  }
  return read;
}

std::expected<MergeFacts, std::string> merge_into(const std::vector<std::filesystem::path>& sources, int out,
                                                  const std::string& shown, const cancel::CancelGuard* guard) {
  json listed = json::array();
  std::vector<std::string> files;
  for (const auto& source : sources) {
    listed.push_back(args::shown_path(source.native()));
    files.push_back(args::shown_path(source.native()));
  }
  // The sources are opened in the worker through the folders the call holds.
  auto merged = rw::work("pdf_pages",
                         rw::WorkCall{{{"operation", "merge"}, {"sources", std::move(listed)}, {"shown", shown}}, {}, {out}, true},
                         rw::kSheetTime, guard, files);
  if (!merged) return std::unexpected(std::move(merged.error()));
  MergeFacts facts;
  try {
    facts.source_pages = merged->answer.at("source_pages").get<std::vector<std::uint32_t>>();
    facts.pages = merged->answer.at("pages").get<std::uint32_t>();
  } catch (const json::exception&) {
    return std::unexpected(std::string("внутренняя ошибка"));
  }
  return facts;
}

std::expected<dispatch::WorkOutput, std::string> read_pdf_part(dispatch::WorkInput& input) {
  const std::string part = input.args.value("part", "");
  if (part == "text_layer") return read_text_layer(input);
  if (part == "draw") return draw(input);
  if (part == "boxes") return boxes(input);
  return std::unexpected(std::string("внутренняя ошибка"));
}

std::expected<dispatch::WorkOutput, std::string> pdf_pages_part(dispatch::WorkInput& input) {
  if (input.args.value("operation", "") == "merge") return merge(input);
  return on_source(input);
}

}  // namespace velora_tools::pdf_tools
