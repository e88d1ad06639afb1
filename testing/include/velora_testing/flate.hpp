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

}  // namespace velora_testing
