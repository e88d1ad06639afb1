#pragma once
// Flate (zlib) packing for fixtures that make a little file of a great deal of data (a PDF page's
// content, a PNG's pixels), fed a piece at a time so the unpacked data is never held whole.

// qpdf 11 names its smart pointer std::shared_ptr only with this set (and warns without it).
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "velora_testing/pdf.hpp"

namespace velora_testing {

class Deflater {
 public:
  void write(std::string_view piece) {
    flate_.write(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  }
  // The packed stream; the deflater is done after it.
  std::string finish() {
    flate_.finish();
    auto buffer = packed_.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  }

 private:
  Pl_Buffer packed_{"packed"};
  Pl_Flate flate_{"flate", &packed_, Pl_Flate::a_deflate};
};

// Forty lines of a hundred one-letter strings, each line over the last and the block back where it
// began: four thousand glyphs on one spot, for a page that shows millions in a few kilobytes.
inline std::string stacked_glyphs() {
  std::string line;
  for (int i = 0; i < 100; ++i) line += "(a) Tj ";
  line += "0 -10 Td ";
  std::string block;
  for (int i = 0; i < 40; ++i) block += line;
  return block + "0 400 Td ";
}

// The same four thousand glyphs each a little apart from the last, so that none joins another:
// the extractor keeps a word for each.
inline std::string spread_glyphs() {
  std::string block;
  for (int line = 0; line < 40; ++line) {
    for (int i = 0; i < 100; ++i) block += "(a) Tj 3 0 Td ";
    block += "-300 -10 Td ";
  }
  return block + "0 400 Td ";
}

// Two pages: the first shows `head`, then `block` `blocks` times, then "ET", packed a piece at a
// time so the unpacked content is never held; the second is a plain page that reads
// "Second page reads".
inline std::string pdf_with_packed_first_page(std::string_view head, std::string_view block, int blocks) {
  Deflater flate;
  flate.write(head);
  for (int i = 0; i < blocks; ++i) flate.write(block);
  flate.write("ET");
  const std::string content = flate.finish();
  const std::string plain = "BT /F1 12 Tf 72 700 Td (Second page reads) Tj ET";
  const std::string resources = "/MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >>";
  return pdf_from_objects({
      "",
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R " + resources + " /Contents 6 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Page /Parent 2 0 R " + resources + " /Contents 7 0 R >>",
      fmt::format("<< /Length {} /Filter /FlateDecode >>\nstream\n{}\nendstream", content.size(), content),
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", plain.size(), plain),
  });
}

// Two pages that read "First page" and "Second page", in a file whose references are a
// cross-reference stream declaring `objects` objects: beyond the handful the file holds every entry
// points at the same place, so a million entries pack into some ten kilobytes. A parser that keeps a
// record for every entry it is told of takes some 85 bytes an entry (qpdf), or 40 (poppler), before
// it reads a page.
inline std::string declared_objects_pdf(std::uint32_t objects) {
  const auto content = [](const char* text) {
    const std::string c = fmt::format("BT /F1 12 Tf 72 700 Td ({}) Tj ET", text);
    return fmt::format("<< /Length {} >>\nstream\n{}\nendstream", c.size(), c);
  };
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> ";
  const std::vector<std::string> body = {
      "",
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>",
      page + "/Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      content("First page"),
      page + "/Contents 7 0 R >>",
      content("Second page"),
  };
  std::string out = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
  const auto entry = [](std::uint64_t offset) {
    std::string e(7, '\0');
    e[0] = '\x01';
    for (int i = 0; i < 4; ++i) e[1 + i] = static_cast<char>((offset >> (8 * (3 - i))) & 0xff);
    return e;
  };
  Deflater packed;
  packed.write(std::string("\x00\x00\x00\x00\x00\xff\xff", 7));
  std::uint64_t last = 0;
  for (std::size_t i = 1; i < body.size(); ++i) {
    last = out.size();
    packed.write(entry(last));
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i, body[i]);
  }
  const std::uint64_t xref = out.size();
  packed.write(entry(xref));  // the stream itself
  std::string many;
  for (int i = 0; i < 4096; ++i) many += entry(last);
  std::uint64_t left = objects > body.size() + 1 ? objects - body.size() - 1 : 0;
  for (; left >= 4096; left -= 4096) packed.write(many);
  packed.write(std::string_view(many).substr(0, left * 7));
  const std::string data = packed.finish();
  out += fmt::format("{} 0 obj\n<< /Type /XRef /Size {} /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length {} >>\nstream\n",
                     body.size(), std::max<std::uint64_t>(objects, body.size() + 1), data.size());
  out += data;
  out += fmt::format("\nendstream\nendobj\nstartxref\n{}\n%%EOF\n", xref);
  return out;
}

// One page whose content is packed twice (/FlateDecode twice over) and unpacks to about `mib` MiB of
// harmless path operators, in a few kilobytes. A writer that unpacks what it cannot pass on as it
// is and packs it again (qpdf, for a stream packed twice) spends some 4 s a GiB on it.
inline std::string twice_packed_pdf(std::uint32_t mib) {
  std::string block;
  while (block.size() + 6 <= (1u << 20)) block += "0 0 m\n";
  Deflater inner;
  for (std::uint32_t i = 0; i < mib; ++i) inner.write(block);
  Deflater outer;
  outer.write(inner.finish());
  const std::string content = outer.finish();
  return pdf_from_objects({
      "",
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
      fmt::format("<< /Length {} /Filter [/FlateDecode /FlateDecode] >>\nstream\n{}\nendstream", content.size(), content),
  });
}

}  // namespace velora_testing
