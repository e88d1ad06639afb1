// Page pictures into one PDF, written page by page as the pictures come: one page per picture at
// its pixel size in points. A JPEG goes in as it is (DCTDecode); raw 8-bit pixels (a binary PPM or
// PGM, as ImageMagick hands a page over, already laid on white) are Flate-compressed on their way
// through. Nothing of a page is held here but a buffer: a page of a hundred megapixels never
// enters memory whole, however many pages follow it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "velora_base/fd_io.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/convert_file.hpp"
#include "velora_tools/args.hpp"

namespace velora_lib::convert_file {

namespace {

constexpr std::size_t kChunk = 1 << 20;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The PDF file, written through a buffer, with the offset of every byte handed over.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) { buffer_.reserve(kChunk); }
  std::uint64_t offset() const { return offset_; }
  int error() const { return error_; }
  void put(std::string_view bytes) {
    offset_ += bytes.size();
    if (error_ != 0) return;
    if (buffer_.size() + bytes.size() > kChunk) flush();
    if (bytes.size() >= kChunk) {
      write(bytes);
      return;
    }
    buffer_.append(bytes);
  }
  void flush() {
    if (!buffer_.empty()) write(buffer_);
    buffer_.clear();
  }

 private:
  void write(std::string_view bytes) {
    if (error_ != 0) return;
    if (auto w = velora_base::write_all(fd_, bytes); !w) error_ = w.error();
  }
  int fd_;
  std::uint64_t offset_ = 0;
  int error_ = 0;
  std::string buffer_;
};

// A page picture as its header describes it: where its data begins and how it is stored.
struct Picture {
  unsigned width = 0, height = 0;
  int components = 0;
  bool jpeg = false;
  std::uint64_t data_at = 0, data_size = 0;
};

// Reads a file from its start a byte at a time through a buffer (headers only).
class Head {
 public:
  explicit Head(int fd) : fd_(fd) {}
  std::optional<unsigned char> next() {
    if (at_ == got_) {
      if (read_ >= kMaxHead) return std::nullopt;
      ssize_t n;
      do n = ::read(fd_, buffer_, sizeof buffer_);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return std::nullopt;
      got_ = static_cast<std::size_t>(n);
      at_ = 0;
    }
    ++read_;
    return static_cast<unsigned char>(buffer_[at_++]);
  }
  std::uint64_t consumed() const { return read_; }

 private:
  // A header longer than this (a comment of megabytes) is no page we wrote.
  static constexpr std::uint64_t kMaxHead = 1 << 20;
  int fd_;
  char buffer_[4096];
  std::size_t at_ = 0, got_ = 0;
  std::uint64_t read_ = 0;
};

// "P6" or "P5", width, height and 255, each after white space and comments, then one white space.
std::optional<Picture> pixels_header(Head& head) {
  auto first = head.next(), second = head.next();
  if (!first || !second || *first != 'P' || (*second != '6' && *second != '5')) return std::nullopt;
  Picture pic;
  pic.components = *second == '6' ? 3 : 1;
  std::uint64_t numbers[3] = {};
  std::optional<unsigned char> c = head.next();
  for (auto& number : numbers) {
    for (;;) {
      if (!c) return std::nullopt;
      if (*c == '#') {
        while (c && *c != '\n' && *c != '\r') c = head.next();
      } else if (std::isspace(*c)) {
        c = head.next();
      } else {
        break;
      }
    }
    if (!std::isdigit(*c)) return std::nullopt;
    for (; c && std::isdigit(*c); c = head.next()) {
      number = number * 10 + static_cast<unsigned>(*c - '0');
      if (number > 1'000'000) return std::nullopt;
    }
  }
  if (!c || !std::isspace(*c) || numbers[2] != 255 || numbers[0] == 0 || numbers[1] == 0) return std::nullopt;
  pic.width = static_cast<unsigned>(numbers[0]);
  pic.height = static_cast<unsigned>(numbers[1]);
  pic.data_at = head.consumed();
  pic.data_size = std::uint64_t{pic.width} * pic.height * static_cast<unsigned>(pic.components);
  return pic;
}

// A JPEG's size and colour components, from its frame header; 1 or 3 components (the pages are
// made in sRGB), else none.
std::optional<Picture> jpeg_header(Head& head) {
  auto first = head.next(), second = head.next();
  if (!first || !second || *first != 0xFF || *second != 0xD8) return std::nullopt;
  for (;;) {
    auto c = head.next();
    if (!c) return std::nullopt;
    if (*c != 0xFF) continue;
    auto marker = head.next();
    while (marker && *marker == 0xFF) marker = head.next();
    if (!marker) return std::nullopt;
    if (*marker == 0xD8 || (*marker >= 0xD0 && *marker <= 0xD7) || *marker == 0x01 || *marker == 0x00) continue;
    if (*marker == 0xD9 || *marker == 0xDA) return std::nullopt;
    auto hi = head.next(), lo = head.next();
    if (!hi || !lo) return std::nullopt;
    const unsigned length = (unsigned{*hi} << 8) | *lo;
    if (length < 2) return std::nullopt;
    const bool frame = *marker >= 0xC0 && *marker <= 0xCF && *marker != 0xC4 && *marker != 0xC8 && *marker != 0xCC;
    if (!frame) {
      for (unsigned i = 2; i < length; ++i)
        if (!head.next()) return std::nullopt;
      continue;
    }
    unsigned char bytes[6];
    for (auto& b : bytes) {
      auto v = head.next();
      if (!v) return std::nullopt;
      b = *v;
    }
    Picture pic;
    pic.jpeg = true;
    pic.height = (unsigned{bytes[1]} << 8) | bytes[2];
    pic.width = (unsigned{bytes[3]} << 8) | bytes[4];
    pic.components = bytes[5];
    if (bytes[0] != 8 || pic.width == 0 || pic.height == 0 || (pic.components != 1 && pic.components != 3))
      return std::nullopt;
    return pic;
  }
}

std::string not_written(const fs::path& output, int err) { return system_failure("PDF не записался", output, err); }

// Copies `size` bytes of `fd` from `at` on into the PDF, as they are or through Flate; answers the
// bytes written, or the errno of a read (EINVAL: the compressor failed, ENODATA: the file is short).
std::expected<std::uint64_t, int> pass(int fd, std::uint64_t at, std::uint64_t size, bool compress, Output& out) {
  if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) return std::unexpected(errno);
  std::string in(kChunk, '\0'), packed;
  z_stream z{};
  if (compress) {
    // The fastest level: a photograph's pixels pack no smaller at the default one, and the default
    // doubled the time of a merge of large scans, whose flat paper it packs at a few bytes a row
    // either way.
    if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) return std::unexpected(EINVAL);
    packed.resize(kChunk);
  }
  struct End {
    z_stream& z;
    bool on;
    ~End() {
      if (on) deflateEnd(&z);
    }
  } end{z, compress};
  const std::uint64_t start = out.offset();
  std::uint64_t left = size;
  for (bool last = false; !last;) {
    std::size_t got = 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
    while (got < want) {
      const ssize_t n = ::read(fd, in.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno);
      if (n == 0) return std::unexpected(ENODATA);
      got += static_cast<std::size_t>(n);
    }
    left -= got;
    last = left == 0;
    if (!compress) {
      out.put(std::string_view(in.data(), got));
    } else {
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(got);
      int rc;
      do {
        z.next_out = reinterpret_cast<Bytef*>(packed.data());
        z.avail_out = static_cast<uInt>(packed.size());
        rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) return std::unexpected(EINVAL);
        out.put(std::string_view(packed.data(), packed.size() - z.avail_out));
      } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    }
    if (out.error() != 0) break;
  }
  return out.offset() - start;
}

}  // namespace

std::expected<void, std::string> pictures_to_pdf(const NextPdfPage& next, const fs::path& output) {
  Fd file(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd < 0) return std::unexpected(not_written(output, errno));
  Output out(file.fd);
  // Objects 1 and 2 (the catalogue and the page tree) are written last, when the pages are known.
  std::vector<std::uint64_t> offsets(3, 0);
  std::vector<std::size_t> pages;
  auto object = [&](std::size_t number) {
    if (offsets.size() <= number) offsets.resize(number + 1, 0);
    offsets[number] = out.offset();
    out.put(fmt::format("{} 0 obj\n", number));
  };
  out.put("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  for (;;) {
    auto page = next();
    if (!page) return std::unexpected(page.error());
    if (!*page) break;
    const std::string name = velora_base::text::repair_utf8((*page)->name);
    auto unreadable = [&](std::string_view why) {
      return std::unexpected(fmt::format("Картинка {} не читается: {}", name, why));
    };
    const auto refused = [&](int err) {
      return std::unexpected(system_failure(fmt::format("Картинка {} не читается", name), (*page)->name, err));
    };
    Fd in(::open((*page)->picture.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return refused(errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return refused(errno);
    Head head(in.fd);
    std::optional<Picture> pic = (*page)->picture.extension() == ".jpg" ? jpeg_header(head) : pixels_header(head);
    if (!pic) return unreadable("страница не в том виде, в каком её записывает ImageMagick");
    if (pic->jpeg) {
      pic->data_at = 0;
      pic->data_size = static_cast<std::uint64_t>(st.st_size);
    } else if (pic->data_at + pic->data_size > static_cast<std::uint64_t>(st.st_size)) {
      return unreadable("страница обрывается");
    }
    const std::size_t image = offsets.size();
    object(image);
    out.put(fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace {} /BitsPerComponent 8 "
                        "/Filter {} /Length {} 0 R >>\nstream\n",
                        pic->width, pic->height, pic->components == 1 ? "/DeviceGray" : "/DeviceRGB",
                        pic->jpeg ? "/DCTDecode" : "/FlateDecode", image + 1));
    auto length = pass(in.fd, pic->data_at, pic->data_size, !pic->jpeg, out);
    if (!length) {
      if (length.error() == ENODATA) return unreadable("страница обрывается");
      if (length.error() == EINVAL) return std::unexpected(std::string("PDF не записался: сжатие не удалось"));
      return refused(length.error());
    }
    out.put("\nendstream\nendobj\n");
    object(image + 1);
    out.put(fmt::format("{}\nendobj\n", *length));
    const std::string content = fmt::format("q {} 0 0 {} 0 0 cm /Im0 Do Q\n", pic->width, pic->height);
    object(image + 2);
    out.put(fmt::format("<< /Length {} >>\nstream\n{}\nendstream\nendobj\n", content.size(), content));
    object(image + 3);
    out.put(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /XObject << /Im0 {} 0 R >> "
                        ">> /Contents {} 0 R >>\nendobj\n",
                        pic->width, pic->height, image, image + 2));
    pages.push_back(image + 3);
    if (out.error() != 0) return std::unexpected(not_written(output, out.error()));
  }
  if (pages.empty()) return std::unexpected(std::string("PDF не записался: в нём нет ни одной страницы"));
  std::string kids;
  for (std::size_t p : pages) kids += fmt::format("{} 0 R ", p);
  object(2);
  out.put(fmt::format("<< /Type /Pages /Kids [ {}] /Count {} >>\nendobj\n", kids, pages.size()));
  object(1);
  out.put("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
  const std::uint64_t xref = out.offset();
  out.put(fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size()));
  for (std::size_t i = 1; i < offsets.size(); ++i) out.put(fmt::format("{:010} 00000 n \n", offsets[i]));
  out.put(fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets.size(), xref));
  out.flush();
  if (out.error() != 0) return std::unexpected(not_written(output, out.error()));
  // A PDF the disk did not take whole must not pass for a result.
  if (::fsync(file.fd) != 0 && errno != EINVAL) return std::unexpected(not_written(output, errno));
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) return std::unexpected(not_written(output, errno));
  return {};
}

}  // namespace velora_lib::convert_file
