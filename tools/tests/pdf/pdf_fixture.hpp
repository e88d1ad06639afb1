#pragma once
// Small PDF files written byte by byte for the PDF suites (so each case shows exactly the
// structure it is about), and the peers that judge what the tools wrote: qpdf --check,
// pdftotext and pdfinfo.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velora_testing/files.hpp"
#include "velora_testing/pdf.hpp"
#include "velora_testing/temp_home.hpp"

namespace pdf_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using velora_testing::slurp;
using velora_testing::spit;

struct Page {
  std::string text;              // ASCII lines, shown in Helvetica; empty for no text
  bool image_only = false;       // a grey picture and nothing else, as a scanner makes
  std::optional<int> rotate;     // the page's own /Rotate
};

struct Shape {
  // Pages hang under an intermediate node that carries MediaBox [0 0 300 400], Rotate 90 and the
  // resources; the pages have none of their own.
  bool inherited = false;
  // Page objects are numbered against page order (the last page has the lowest number).
  bool reversed_numbers = false;
  // A bookmark to the first page.
  bool outline = false;
  std::string version = "1.4";
};

inline std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A whole PDF file with a classic cross-reference table.
inline std::string make_pdf(const std::vector<Page>& pages, const Shape& shape = {}) {
  // Fixed numbers: 1 catalog, 2 root, 3 font, 4 image, 5 intermediate node, 6 outlines, 7 outline
  // item; then each page takes two numbers (page, content).
  const int n = static_cast<int>(pages.size());
  auto page_obj = [&](int i) { return 8 + 2 * (shape.reversed_numbers ? n - 1 - i : i); };
  std::vector<std::string> body(8 + 2 * n);
  std::string kids;
  for (int i = 0; i < n; ++i) kids += fmt::format("{} 0 R ", page_obj(i));
  const std::string resources = "<< /Font << /F1 3 0 R >> /XObject << /Im1 4 0 R >> >>";
  body[1] = fmt::format("<< /Type /Catalog /Pages 2 0 R{} >>", shape.outline ? " /Outlines 6 0 R" : "");
  if (shape.inherited) {
    body[2] = "<< /Type /Pages /Kids [5 0 R] /Count " + std::to_string(n) + " >>";
    body[5] = fmt::format("<< /Type /Pages /Parent 2 0 R /Kids [{}] /Count {} /MediaBox [0 0 300 400] /Rotate 90 "
                          "/Resources {} >>",
                          kids, n, resources);
  } else {
    body[2] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n);
    body[5] = "null";
  }
  body[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  const std::string pixels(64, '\x80');
  body[4] = "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8 "
            "/Length 64 >>\nstream\n" + pixels + "\nendstream";
  if (shape.outline && n > 0) {
    body[6] = "<< /Type /Outlines /First 7 0 R /Last 7 0 R /Count 1 >>";
    body[7] = fmt::format("<< /Title (Start) /Parent 6 0 R /Dest [{} 0 R /Fit] >>", page_obj(0));
  } else {
    body[6] = body[7] = "null";
  }
  for (int i = 0; i < n; ++i) {
    const Page& p = pages[i];
    const int obj = page_obj(i);
    std::string content;
    if (p.image_only) content = "q 200 0 0 200 50 100 cm /Im1 Do Q";
    else if (!p.text.empty()) {
      // One line per "\n" of the text.
      content = "BT /F1 8 Tf 10 TL 20 360 Td";
      std::size_t from = 0;
      for (bool first = true; from <= p.text.size(); first = false) {
        const std::size_t stop = std::min(p.text.find('\n', from), p.text.size());
        content += (first ? " (" : " T* (") + escape(p.text.substr(from, stop - from)) + ") Tj";
        from = stop + 1;
      }
      content += " ET";
    }
    std::string own = shape.inherited ? "" : " /MediaBox [0 0 612 792] /Resources " + resources;
    if (p.rotate) own += fmt::format(" /Rotate {}", *p.rotate);
    body[obj] = fmt::format("<< /Type /Page /Parent {} 0 R /Contents {} 0 R{} >>", shape.inherited ? 5 : 2, obj + 1,
                            own);
    body[obj + 1] = fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content);
  }
  return velora_testing::pdf_from_objects(body, "%PDF-" + shape.version + "\n%\xE2\xE3\xCF\xD3\n");
}

inline std::vector<Page> text_pages(std::initializer_list<const char*> texts) {
  std::vector<Page> pages;
  for (const char* t : texts) pages.push_back(Page{t});
  return pages;
}

// Standard output of a shell command; the exit status goes to `status`.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int rc = ::pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// qpdf --check with no errors and no warnings.
inline ::testing::AssertionResult passes_qpdf_check(const fs::path& file) {
  int status = -1;
  const std::string out = run("qpdf --check " + quoted(file) + " 2>&1", &status);
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << file << " fails qpdf --check (" << status << "):\n" << out;
}

// The text pdftotext finds on each page, white space squeezed, one entry per page.
inline std::vector<std::string> pdftotext_pages(const fs::path& file) {
  const std::string all = run("pdftotext -enc UTF-8 " + quoted(file) + " - 2>/dev/null");
  std::vector<std::string> pages;
  std::string current;
  bool space = false;
  for (char c : all) {
    if (c == '\f') {
      pages.push_back(current);
      current.clear();
      space = false;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      space = !current.empty();
    } else {
      if (space) current += ' ';
      space = false;
      current += c;
    }
  }
  return pages;
}

// "Key: value" of pdfinfo, for the given page range ("" for the whole file).
inline std::string pdfinfo_field(const fs::path& file, const std::string& key, int page = 0) {
  const std::string range = page ? fmt::format(" -f {} -l {}", page, page) : "";
  const std::string out = run("pdfinfo" + range + " " + quoted(file) + " 2>/dev/null");
  const std::string wanted = page ? fmt::format("Page {:>4} {}:", page, key) : key + ":";
  const auto at = out.find(wanted);
  if (at == std::string::npos) return "";
  auto start = out.find_first_not_of(' ', at + wanted.size());
  auto end = out.find('\n', start);
  return out.substr(start, end - start);
}

class PdfTest : public ::testing::Test {
 protected:
  fs::path work() const { return home.path() / "work"; }
  fs::path at(const std::string& rel) const { return work() / fs::path(rel); }
  fs::path write(const std::string& rel, const std::string& bytes) const {
    spit(at(rel), bytes);
    return at(rel);
  }
  void SetUp() override { fs::create_directories(work()); }

  velora_testing::TempHome home;
};

}  // namespace pdf_test
