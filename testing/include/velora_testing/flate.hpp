#pragma once
// Flate (zlib) packing for fixtures that make a little file of a great deal of data (a PDF page's
// content, a PNG's pixels), fed a piece at a time so the unpacked data is never held whole.

// qpdf 11 names its smart pointer std::shared_ptr only with this set (and warns without it).
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>

#include <string>
#include <string_view>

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

}  // namespace velora_testing
