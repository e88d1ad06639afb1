#pragma once
// Serialises numbered PDF objects into a whole file with a correct cross-reference
// table, so fixtures only describe their pages.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace velora_testing {

// body[i] is object i's dictionary (or stream); body[0] is unused. Object 1 is the catalogue.
inline std::string pdf_from_objects(const std::vector<std::string>& body, std::string_view header = "%PDF-1.4\n") {
  std::string out(header);
  std::vector<std::size_t> offsets(body.size(), 0);
  for (std::size_t i = 1; i < body.size(); ++i) {
    offsets[i] = out.size();
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i, body[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", body.size());
  for (std::size_t i = 1; i < body.size(); ++i) out += fmt::format("{:010} 00000 n \n", offsets[i]);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", body.size(), xref);
  return out;
}

// A PDF of `pages` pages of Helvetica text: `start` (the text object's opening operators), then
// `lines` lines a page, each line's text from `line` (page and line, from 1).
inline std::string text_pages_pdf(int pages, int lines, const char* start,
                                  const std::function<std::string(int, int)>& line,
                                  std::string_view header = "%PDF-1.4\n") {
  std::vector<std::string> body(4 + 2 * static_cast<std::size_t>(pages));
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  body[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  body[2] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  body[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  for (int i = 0; i < pages; ++i) {
    std::string content = start;
    for (int l = 0; l < lines; ++l) content += " (" + line(i + 1, l + 1) + ") Tj T*";
    content += " ET";
    body[4 + 2 * i] = fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
        5 + 2 * i);
    body[5 + 2 * i] = fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content);
  }
  return pdf_from_objects(body, header);
}

// One letter-size page that reads `text` (ASCII, no parentheses).
inline std::string one_page_pdf(const std::string& text) {
  return text_pages_pdf(1, 1, "BT /F1 12 Tf 72 700 Td", [&](int, int) { return text; });
}

// One page without text whose content draws a form that draws the next form ten times, `levels`
// deep, the last one filling the page: a couple of kilobytes whose drawing takes a renderer
// 10^(levels-1) fills of the whole page (minutes from five levels on), while its text reads at once.
inline std::string nested_forms_pdf(int levels) {
  std::vector<std::string> body = {
      "",
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /X 5 0 R >> >> "
      "/Contents 4 0 R >>",
      "<< /Length 5 >>\nstream\n/X Do\nendstream",
  };
  for (int level = 0; level < levels; ++level) {
    const bool last = level + 1 == levels;
    std::string draw = "0 0 595 842 re f";
    std::string resources;
    if (!last) {
      draw = "/X Do";
      for (int i = 1; i < 10; ++i) draw += " /X Do";
      resources = fmt::format("/Resources << /XObject << /X {} 0 R >> >> ", 6 + level);
    }
    body.push_back(fmt::format("<< /Type /XObject /Subtype /Form /BBox [0 0 595 842] {}/Length {} >>\nstream\n{}\nendstream",
                               resources, draw.size(), draw));
  }
  return pdf_from_objects(body);
}

}  // namespace velora_testing
