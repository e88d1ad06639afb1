// Page pictures into one PDF with qpdf: one page per picture at its pixel size in points. A JPEG
// goes in as it is (DCTDecode); anything else is decoded by libvips, flattened onto white and
// stored as Flate-compressed RGB or grey pixels.

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <vips/vips.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "velora_base/disk_full.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/convert_file.hpp"

namespace velora_lib::convert_file {

namespace {

bool vips_ready() {
  static const bool ok = [] { return VIPS_INIT("velora") == 0; }();
  return ok;
}

struct VipsRef {
  VipsImage* im = nullptr;
  ~VipsRef() {
    if (im) g_object_unref(im);
  }
  VipsImage** out() { return &im; }
};

std::string vips_message() {
  std::string m = vips_error_buffer();
  vips_error_clear();
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

struct Picture {
  int width = 0, height = 0;
  std::string bytes;
  const char* colour = "/DeviceRGB";
  bool jpeg = false;
};

std::expected<Picture, std::string> load(const fs::path& path) {
  VipsRef src;
  if (!(src.im = vips_image_new_from_file(path.c_str(), nullptr))) return std::unexpected(vips_message());
  Picture pic;
  pic.width = vips_image_get_width(src.im);
  pic.height = vips_image_get_height(src.im);
  const std::string ext = extension(path);
  const int bands = vips_image_get_bands(src.im);
  // A CMYK JPEG would need an inverted decode array in the PDF; decoding it is simpler and sure.
  if ((ext == "jpg" || ext == "jpeg") && (bands == 1 || bands == 3)) {
    std::ifstream in(path, std::ios::binary);
    pic.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::unexpected(std::string("не читается"));
    pic.colour = bands == 1 ? "/DeviceGray" : "/DeviceRGB";
    pic.jpeg = true;
    return pic;
  }
  VipsRef srgb, flat, cast;
  if (vips_colourspace(src.im, srgb.out(), VIPS_INTERPRETATION_sRGB, nullptr)) return std::unexpected(vips_message());
  VipsImage* current = srgb.im;
  if (vips_image_hasalpha(current)) {
    double white[3] = {255, 255, 255};
    VipsArrayDouble* bg = vips_array_double_new(white, 3);
    int rc = vips_flatten(current, flat.out(), "background", bg, nullptr);
    vips_area_unref(VIPS_AREA(bg));
    if (rc) return std::unexpected(vips_message());
    current = flat.im;
  }
  if (vips_cast(current, cast.out(), VIPS_FORMAT_UCHAR, nullptr)) return std::unexpected(vips_message());
  size_t size = 0;
  void* mem = vips_image_write_to_memory(cast.im, &size);
  if (!mem) return std::unexpected(vips_message());
  pic.bytes.assign(static_cast<const char*>(mem), size);
  g_free(mem);
  pic.colour = vips_image_get_bands(cast.im) == 1 ? "/DeviceGray" : "/DeviceRGB";
  return pic;
}

std::string not_written(const fs::path& output, int err) {
  if (velora_base::is_disk_full(err)) return velora_base::disk_full_text(velora_base::text::repair_utf8(output.string()));
  return fmt::format("PDF не записался: {}", std::system_category().message(err));
}

}  // namespace

std::expected<void, std::string> pictures_to_pdf(const std::vector<fs::path>& pictures, const fs::path& output) {
  if (!vips_ready()) return std::unexpected(std::string("библиотека картинок не запустилась"));
  try {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper pages(pdf);
    for (const auto& path : pictures) {
      auto pic = load(path);
      if (!pic) {
        return std::unexpected(fmt::format("Картинка {} не читается: {}",
                                           velora_base::text::repair_utf8(path.filename().string()), pic.error()));
      }
      auto image = QPDFObjectHandle::newStream(&pdf, pic->bytes);
      auto dict = image.getDict();
      dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
      dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
      dict.replaceKey("/Width", QPDFObjectHandle::newInteger(pic->width));
      dict.replaceKey("/Height", QPDFObjectHandle::newInteger(pic->height));
      dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(pic->colour));
      dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
      if (pic->jpeg) {
        // Already compressed: stored as is, never decoded.
        image.replaceStreamData(pic->bytes, QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
      }
      std::string content = fmt::format("q {} 0 0 {} 0 0 cm /Im0 Do Q\n", pic->width, pic->height);
      auto contents = QPDFObjectHandle::newStream(&pdf, content);
      auto page = QPDFObjectHandle::parse(
          fmt::format("<< /Type /Page /MediaBox [0 0 {} {}] /Resources << /XObject << >> >> >>", pic->width,
                      pic->height));
      page.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", image);
      page.replaceKey("/Contents", contents);
      pages.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
    }
    // The file is ours to close: the writer's own close does not look at whether the last of
    // the buffered bytes reached the disk, and a full one would leave part of a PDF that passes
    // for a result.
    FILE* file = std::fopen(output.c_str(), "wb");
    if (!file) return std::unexpected(not_written(output, errno));
    errno = 0;
    try {
      QPDFWriter writer(pdf, output.c_str(), file, false);
      // Raw pixels and the page texts get Flate; the JPEG streams keep their own filter.
      writer.setCompressStreams(true);
      writer.setStreamDataMode(qpdf_s_compress);
      writer.write();
    } catch (...) {
      std::fclose(file);
      throw;
    }
    // A write the stream could not pass on leaves its error mark and the system's number.
    int failed = std::ferror(file) ? (errno != 0 ? errno : EIO) : 0;
    if (std::fflush(file) != 0 && failed == 0) failed = errno;
    if (std::fclose(file) != 0 && failed == 0) failed = errno;
    if (failed != 0) return std::unexpected(not_written(output, failed));
  } catch (const std::exception& e) {
    if (velora_base::is_disk_full(std::string_view(e.what())))
      return std::unexpected(velora_base::disk_full_text(velora_base::text::repair_utf8(output.string())));
    return std::unexpected(fmt::format("PDF не записался: {}", e.what()));
  }
  return {};
}

}  // namespace velora_lib::convert_file
