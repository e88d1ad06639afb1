// The picture side of vision requests: decoding with its limits, flattening, resampling and the
// encode ladder under the 2 MiB cap.
#include "vision/vips_lazy.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "velora_base/text.hpp"
#include "velora_tools/trace.hpp"
#include "velora_tools/vision.hpp"

namespace velora_tools::vision {
namespace {

bool vips_ready() { return vips_loaded(); }

std::string vips_failure() {
  const char* raw = vips_api().vips_error_buffer();
  std::string text(velora_base::text::trim(raw ? raw : ""));
  vips_api().vips_error_clear();
  if (text.empty()) text = "libvips не объяснила ошибку";
  return velora_base::text::repair_utf8(text);
}

std::uint64_t round_half_away(double v) { return static_cast<std::uint64_t>(std::round(v)); }

// The bytes one pixel of this band format takes.
std::uint64_t band_bytes(VipsBandFormat format) {
  switch (format) {
    case VIPS_FORMAT_UCHAR:
    case VIPS_FORMAT_CHAR: return 1;
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT: return 2;
    case VIPS_FORMAT_UINT:
    case VIPS_FORMAT_INT:
    case VIPS_FORMAT_FLOAT: return 4;
    case VIPS_FORMAT_COMPLEX:
    case VIPS_FORMAT_DOUBLE: return 8;
    case VIPS_FORMAT_DPCOMPLEX: return 16;
    default: return 8;
  }
}

std::string lower_ascii(std::string_view s) { return velora_base::text::ascii_lower(s); }

}  // namespace

// ---- Image ----

Image::Image(const Image& other) : image_(other.image_) {
  if (image_) (vips_api().g_object_ref)(image_);
}

Image& Image::operator=(const Image& other) {
  if (this != &other) {
    if (other.image_) (vips_api().g_object_ref)(other.image_);
    if (image_) (vips_api().g_object_unref)(image_);
    image_ = other.image_;
  }
  return *this;
}

Image& Image::operator=(Image&& other) noexcept {
  if (this != &other) {
    if (image_) (vips_api().g_object_unref)(image_);
    image_ = std::exchange(other.image_, nullptr);
  }
  return *this;
}

Image::~Image() {
  if (image_) (vips_api().g_object_unref)(image_);
}

std::expected<Image, std::string> Image::from_pixels(const std::uint8_t* pixels, std::uint32_t width,
                                                     std::uint32_t height, int bands) {
  if (!vips_ready()) return std::unexpected(std::string("libvips не запустилась"));
  if (width == 0 || height == 0 || bands < 1 || bands > 4) return std::unexpected(std::string("пустой растр"));
  VipsImage* img = vips_api().vips_image_new_from_memory_copy(pixels, std::size_t(width) * height * bands, int(width),
                                                   int(height), bands, VIPS_FORMAT_UCHAR);
  if (!img) return std::unexpected(vips_failure());
  img->Type = bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  return Image(img);
}

std::uint32_t Image::width() const { return image_ ? std::uint32_t(vips_api().vips_image_get_width(image_)) : 0; }
std::uint32_t Image::height() const { return image_ ? std::uint32_t(vips_api().vips_image_get_height(image_)) : 0; }
int Image::bands() const { return image_ ? vips_api().vips_image_get_bands(image_) : 0; }

std::expected<std::vector<std::uint8_t>, std::string> Image::pixels() const {
  if (!image_) return std::unexpected(std::string("нет изображения"));
  std::size_t size = 0;
  void* data = vips_api().vips_image_write_to_memory(image_, &size);
  if (!data) return std::unexpected(vips_failure());
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  (vips_api().g_free)(data);
  return out;
}

// ---- decoding ----

std::expected<Decoded, DecodeError> decode(std::string_view bytes) {
  if (!vips_ready()) return std::unexpected(DecodeError{"libvips не запустилась", false});
  const char* loader = vips_api().vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (!loader) {
    vips_api().vips_error_clear();
    return std::unexpected(DecodeError{"формат не распознан", false});
  }
  // Only the picture formats a user sends as images: no documents, vector drawings or anything
  // that could make the decoder read other files.
  const std::string name = lower_ascii(loader);
  const bool png = name.find("png") != std::string::npos;
  const bool gif = name.find("gif") != std::string::npos;
  const bool magick = name.find("magick") != std::string::npos;
  const bool bmp = magick && bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M';
  const bool known = png || gif || bmp || name.find("jpeg") != std::string::npos ||
                     name.find("webp") != std::string::npos || name.find("tiff") != std::string::npos;
  if (!known) return std::unexpected(DecodeError{"формат не распознан", false});

  // Opening reads the header only; the pixels are decoded below, after the size check.
  VipsImage* lazy = vips_api().vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                               nullptr);
  if (!lazy) return std::unexpected(DecodeError{vips_failure(), false});
  Image header(lazy);
  const std::uint64_t w = header.width(), h = header.height();
  if (w == 0 || h == 0) return std::unexpected(DecodeError{"у изображения нулевой размер", false});
  if (w > 10'000'000 || h > 10'000'000 ||
      decode_memory(w, h, header.bands(), band_bytes(vips_api().vips_image_get_format(lazy))) > kDecodeMemoryLimit) {
    return std::unexpected(DecodeError{kLimitsText, true});
  }
  VipsImage* decoded = vips_api().vips_image_copy_memory(lazy);
  if (!decoded) return std::unexpected(DecodeError{vips_failure(), false});
  Image full(decoded);
  VipsImage* upright = nullptr;
  if (vips_api().vips_autorot(full.get(), &upright, nullptr) != 0) {
    // An unreadable orientation counts as none.
    vips_api().vips_error_clear();
    return Decoded{std::move(full), png || gif || bmp};
  }
  return Decoded{Image(upright), png || gif || bmp};
}

std::uint64_t decode_memory(std::uint64_t width, std::uint64_t height, int bands, std::uint64_t bytes_per_band) {
  const std::uint64_t pixels = width * height;
  const std::uint64_t b = static_cast<std::uint64_t>(std::max(1, bands));
  const std::uint64_t decoded = pixels * b * bytes_per_band;
  // Without alpha, flattening only reads the decoded pixels; with it (a second grey band, a fourth
  // colour band and beyond), it holds an 8-bit copy of every band beside the flat result.
  const std::uint64_t colour = b <= 2 ? 1 : 3;
  if (b <= colour) return decoded;
  return decoded + pixels * (b + colour);
}

std::string describe_image_error(const DecodeError& error) { return error.limits ? kLimitsText : error.text; }

// ---- flattening and resampling ----

std::expected<Image, std::string> flatten_alpha(const Image& image) {
  if (!image) return std::unexpected(std::string("нет изображения"));
  VipsImage* in = image.get();
  const VipsInterpretation guess = vips_api().vips_image_guess_interpretation(in);
  const bool grey = guess == VIPS_INTERPRETATION_B_W || guess == VIPS_INTERPRETATION_GREY16;
  Image work = image;
  const VipsInterpretation target = grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (guess != target || vips_api().vips_image_get_format(in) != VIPS_FORMAT_UCHAR) {
    VipsImage* out = nullptr;
    if (vips_api().vips_colourspace(in, &out, target, nullptr) == 0) {
      work = Image(out);
    } else {
      vips_api().vips_error_clear();
    }
  }
  if (vips_api().vips_image_get_format(work.get()) != VIPS_FORMAT_UCHAR) {
    VipsImage* out = nullptr;
    if (vips_api().vips_cast_uchar(work.get(), &out, nullptr) != 0) return std::unexpected(vips_failure());
    work = Image(out);
  }
  const int bands = work.bands();
  // Whatever the header said, one or two bands are grey (with alpha), more are colour.
  const int colour = bands <= 2 ? 1 : 3;
  const bool alpha = bands > colour;
  if (!alpha) {
    if (bands == colour) return work;
    VipsImage* out = nullptr;
    if (vips_api().vips_extract_band(work.get(), &out, 0, "n", colour, nullptr) != 0) return std::unexpected(vips_failure());
    return Image(out);
  }
  // Integer arithmetic, so a pixel comes out the same on every machine. The pixels are read where
  // the library wrote them, not copied once more.
  std::size_t size = 0;
  std::unique_ptr<std::uint8_t, void (*)(std::uint8_t*)> pixels(
      static_cast<std::uint8_t*>(vips_api().vips_image_write_to_memory(work.get(), &size)),
      [](std::uint8_t* p) { (vips_api().g_free)(p); });
  if (!pixels) return std::unexpected(vips_failure());
  const std::size_t count = std::size_t(work.width()) * work.height();
  std::vector<std::uint8_t> out(count * colour);
  const std::uint8_t* src = pixels.get();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = src + i * bands;
    const unsigned a = p[colour];
    for (int c = 0; c < colour; ++c) {
      out[i * colour + c] = static_cast<std::uint8_t>((p[c] * a + 255u * (255u - a) + 127u) / 255u);
    }
  }
  // The copy with alpha goes before the result is copied into the image: one of the two at a time.
  pixels.reset();
  return Image::from_pixels(out.data(), work.width(), work.height(), colour);
}

namespace {
std::expected<Image, std::string> resample_lazy(const Image& image, std::uint32_t width, std::uint32_t height);
}

std::expected<Image, std::string> resample(const Image& image, std::uint32_t width, std::uint32_t height) {
  auto resized = resample_lazy(image, width, height);
  if (!resized || resized->get() == image.get()) return resized;
  // Kept in memory: the encode ladder reads it several times.
  VipsImage* held = vips_api().vips_image_copy_memory(resized->get());
  if (!held) return std::unexpected(vips_failure());
  return Image(held);
}

namespace {
std::expected<Image, std::string> resample_lazy(const Image& image, std::uint32_t width, std::uint32_t height) {
  if (!image) return std::unexpected(std::string("нет изображения"));
  if (width == image.width() && height == image.height()) return image;
  const double hs = double(width) / image.width();
  const double vs = double(height) / image.height();
  VipsImage* out = nullptr;
  if (vips_api().vips_resize(image.get(), &out, hs, "vscale", vs, "kernel", VIPS_KERNEL_CUBIC, nullptr) != 0) {
    return std::unexpected(vips_failure());
  }
  Image resized(out);
  // The resizer rounds its own way: cut or extend by a pixel to the exact size.
  if (resized.width() != width || resized.height() != height) {
    VipsImage* fixed = nullptr;
    if (vips_api().vips_embed(resized.get(), &fixed, 0, 0, int(width), int(height), "extend", VIPS_EXTEND_COPY, nullptr) != 0) {
      return std::unexpected(vips_failure());
    }
    resized = Image(fixed);
  }
  return resized;
}
}  // namespace

std::expected<Image, std::string> fit_file_limit(const Image& image) {
  const double w = image.width(), h = image.height();
  double f = w * h > double(kPixelCeiling) ? std::sqrt(double(kPixelCeiling) / (w * h)) : 1.0;
  const double side = std::max(w, h);
  if (side * f > double(kMaxSide)) f = double(kMaxSide) / side;
  if (f >= 1.0) return image;
  const auto nw = std::uint32_t(std::max(1.0, std::floor(w * f)));
  const auto nh = std::uint32_t(std::max(1.0, std::floor(h * f)));
  if (nw == image.width() && nh == image.height()) return image;
  trace::note("vision", fmt::format("{}×{} больше потолка — уменьшаю до {}×{}", image.width(), image.height(), nw, nh));
  return resample(image, nw, nh);
}

// ---- encoding ----

std::expected<std::string, std::string> encode_png(const Image& image) {
  void* buf = nullptr;
  std::size_t len = 0;
  if (vips_api().vips_pngsave_buffer(image.get(), &buf, &len, "strip", TRUE, nullptr) != 0) {
    return std::unexpected(fmt::format("PNG не закодирован: {}", vips_failure()));
  }
  std::string out(static_cast<const char*>(buf), len);
  (vips_api().g_free)(buf);
  return out;
}

std::expected<std::string, std::string> encode_jpeg(const Image& image, int quality) {
  Image work = image;
  if (work.bands() != 1 && work.bands() != 3) {
    auto flat = flatten_alpha(work);
    if (!flat) return std::unexpected(fmt::format("JPEG не закодирован: {}", flat.error()));
    work = std::move(*flat);
  }
  void* buf = nullptr;
  std::size_t len = 0;
  if (vips_api().vips_jpegsave_buffer(work.get(), &buf, &len, "Q", quality, "strip", TRUE, nullptr) != 0) {
    return std::unexpected(fmt::format("JPEG не закодирован: {}", vips_failure()));
  }
  std::string out(static_cast<const char*>(buf), len);
  (vips_api().g_free)(buf);
  return out;
}

std::expected<EncodedImage, std::string> encode_for_vision(const Image& image, bool png_first) {
  const std::uint32_t w = image.width(), h = image.height();
  if (png_first) {
    auto png = encode_png(image);
    if (!png) return std::unexpected(png.error());
    if (png->size() <= kEncodedCap) return EncodedImage{std::move(*png), "image/png", w, h};
    trace::note("vision", fmt::format("PNG {} байт при {}×{} — кодирую JPEG", png->size(), w, h));
  }
  std::string last;
  for (int quality : {90, 80, 70}) {
    auto jpeg = encode_jpeg(image, quality);
    if (!jpeg) return std::unexpected(jpeg.error());
    if (jpeg->size() <= kEncodedCap) return EncodedImage{std::move(*jpeg), "image/jpeg", w, h};
    last = std::move(*jpeg);
  }
  // Every pass starts again from the un-shrunk picture, so losses do not pile up.
  std::uint32_t last_w = w, last_h = h;
  double s = 1.0;
  for (;;) {
    s *= 0.8;
    const auto cw = std::uint32_t(std::max<std::uint64_t>(1, round_half_away(w * s)));
    const auto ch = std::uint32_t(std::max<std::uint64_t>(1, round_half_away(h * s)));
    if (std::max(cw, ch) < 256) {
      return std::unexpected(fmt::format("Изображение не ужалось до {} КБ даже при {}×{} ({} КБ): возьми фрагмент поменьше",
                                         kEncodedCap / 1024, last_w, last_h, last.size() / 1024));
    }
    trace::note("vision", fmt::format("JPEG {} байт — уменьшаю до {}×{}", last.size(), cw, ch));
    // Encoded once: streamed straight from the resizer.
    auto smaller = resample_lazy(image, cw, ch);
    if (!smaller) return std::unexpected(fmt::format("JPEG не закодирован: {}", smaller.error()));
    auto jpeg = encode_jpeg(*smaller, 70);
    if (!jpeg) return std::unexpected(jpeg.error());
    if (jpeg->size() <= kEncodedCap) return EncodedImage{std::move(*jpeg), "image/jpeg", cw, ch};
    last = std::move(*jpeg);
    last_w = cw;
    last_h = ch;
  }
}

}  // namespace velora_tools::vision
