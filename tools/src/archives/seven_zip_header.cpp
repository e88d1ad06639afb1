#include "archives/seven_zip_header.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace velora_tools::filesystem {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// A walk over the header's bytes in the format's own encoding. Running past the end is no fault of
// this look's: `ok` turns false and the reader gives its own answer.
struct Bytes {
  std::string_view s;
  std::size_t at = 0;
  bool ok = true;

  std::uint64_t left() const { return ok ? s.size() - at : 0; }
  unsigned byte() {
    if (at >= s.size()) {
      ok = false;
      return 0;
    }
    return static_cast<unsigned char>(s[at++]);
  }
  // The variable-length number: the leading one bits of the first byte count the bytes after it.
  std::uint64_t number() {
    const unsigned first = byte();
    std::uint64_t value = 0;
    unsigned mask = 0x80;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) return value | (static_cast<std::uint64_t>(first & (mask - 1)) << (8 * i));
      value |= static_cast<std::uint64_t>(byte()) << (8 * i);
      mask >>= 1;
    }
    return value;
  }
  void skip(std::uint64_t n) {
    if (n > left()) ok = false;
    else at += static_cast<std::size_t>(n);
  }
  // A count of items each written in at least `each` bytes of what is left.
  bool fits(std::uint64_t count, std::uint64_t each = 1) const { return count <= left() / each; }
};

struct Folder {
  std::uint64_t outputs = 0;
  bool crc = false;
};

class HeaderLook {
 public:
  HeaderLook(std::string_view header, std::uint64_t file_size) : b_{header}, file_size_(file_size) {}

  std::optional<std::string> fault() {
    const unsigned id = b_.byte();
    if (id == 0x17) {  // a compressed header: its streams must fit, its unpacked size stay sane
      if (auto f = streams()) return f;
      if (b_.ok && largest_unpacked_ > kSevenZipHeaderCap)
        return "его сжатый заголовок объявляет распакованный размер больше, чем бывает у настоящих архивов";
      return std::nullopt;
    }
    if (id != 0x01) return std::nullopt;
    for (unsigned p = b_.byte(); b_.ok && p != 0; p = b_.byte()) {
      if (p == 0x02) {  // archive properties
        for (unsigned t = b_.byte(); b_.ok && t != 0; t = b_.byte()) b_.skip(b_.number());
      } else if (p == 0x03 || p == 0x04) {
        if (auto f = streams()) return f;
      } else if (p == 0x05) {
        return files();
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

 private:
  static std::string too_many(std::string_view what) {
    return fmt::format("его заголовок объявляет больше {}, чем в нём может быть записано", what);
  }

  std::optional<std::string> streams() {
    folders_.clear();
    for (unsigned p = b_.byte(); b_.ok && p != 0; p = b_.byte()) {
      if (p == 0x06) {
        if (auto f = pack_info()) return f;
      } else if (p == 0x07) {
        if (auto f = unpack_info()) return f;
      } else if (p == 0x08) {
        if (auto f = substreams()) return f;
      } else {
        b_.ok = false;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> pack_info() {
    const std::uint64_t position = b_.number();
    const std::uint64_t count = b_.number();
    if (b_.ok && !b_.fits(count)) return too_many("сжатых потоков");
    for (unsigned p = b_.byte(); b_.ok && p != 0; p = b_.byte()) {
      if (p == 0x09) {
        std::uint64_t end = add(32, position);
        for (std::uint64_t i = 0; i < count && b_.ok; ++i) end = add(end, b_.number());
        if (b_.ok && end > file_size_) return std::string("его заголовок объявляет сжатые данные больше самого файла");
      } else if (p == 0x0A) {
        digests(count);
      } else {
        b_.ok = false;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> unpack_info() {
    if (b_.byte() != 0x0B) {
      b_.ok = false;
      return std::nullopt;
    }
    const std::uint64_t count = b_.number();
    if (b_.ok && !b_.fits(count, 2)) return too_many("папок");
    if (b_.byte() != 0) {  // folders stored elsewhere: not followed here
      b_.ok = false;
      return std::nullopt;
    }
    for (std::uint64_t f = 0; f < count && b_.ok; ++f) {
      const std::uint64_t coders = b_.number();
      if (b_.ok && !b_.fits(coders)) return too_many("кодеров");
      std::uint64_t in = 0, out = 0;
      for (std::uint64_t c = 0; c < coders && b_.ok; ++c) {
        const unsigned flags = b_.byte();
        b_.skip(flags & 0x0F);
        std::uint64_t ins = 1, outs = 1;
        if (flags & 0x10) {
          ins = b_.number();
          outs = b_.number();
        }
        if (flags & 0x20) b_.skip(b_.number());
        in = add(in, ins);
        out = add(out, outs);
      }
      if (b_.ok && (!b_.fits(out) || !b_.fits(in))) return too_many("потоков кодеров");
      const std::uint64_t pairs = out == 0 ? 0 : out - 1;
      for (std::uint64_t i = 0; i < pairs && b_.ok; ++i) {
        b_.number();
        b_.number();
      }
      const std::uint64_t packed = in > pairs ? in - pairs : 0;
      if (packed > 1)
        for (std::uint64_t i = 0; i < packed && b_.ok; ++i) b_.number();
      folders_.push_back({out, false});
    }
    if (b_.byte() != 0x0C) {
      b_.ok = false;
      return std::nullopt;
    }
    for (auto& folder : folders_)
      for (std::uint64_t i = 0; i < folder.outputs && b_.ok; ++i) largest_unpacked_ = std::max(largest_unpacked_, b_.number());
    for (unsigned p = b_.byte(); b_.ok && p != 0; p = b_.byte()) {
      if (p != 0x0A) {
        b_.ok = false;
        break;
      }
      const auto defined = digests(folders_.size());
      for (std::size_t i = 0; i < folders_.size() && i < defined.size(); ++i) folders_[i].crc = defined[i];
    }
    return std::nullopt;
  }

  std::optional<std::string> substreams() {
    if (b_.byte() == 0x0D) {
      // Every stream of a folder but its last has its size written: at least a byte each.
      std::uint64_t written = 0;
      for (std::size_t f = 0; f < folders_.size() && b_.ok; ++f) {
        const std::uint64_t n = b_.number();
        if (n > 0) written = add(written, n - 1);
      }
      if (b_.ok && !b_.fits(written)) return too_many("файловых потоков");
    }
    // The files' sizes and checksums follow; the look needs no more of this part.
    b_.ok = false;
    return std::nullopt;
  }

  std::optional<std::string> files() {
    const std::uint64_t count = b_.number();
    // Each file has at least its name, two bytes of UTF-16 and more.
    if (b_.ok && !b_.fits(count, 2)) return too_many("файлов");
    for (unsigned t = b_.byte(); b_.ok && t != 0; t = b_.byte()) {
      const std::uint64_t size = b_.number();
      if (b_.ok && size > b_.left()) return std::string("его заголовок объявляет свойство файлов длиннее самого заголовка");
      b_.skip(size);
    }
    return std::nullopt;
  }

  // Which of `n` items have a checksum, skipping the checksums.
  std::vector<bool> digests(std::uint64_t n) {
    std::vector<bool> defined;
    if (!b_.fits(n / 8)) {
      b_.ok = false;
      return defined;
    }
    defined.assign(static_cast<std::size_t>(n), true);
    if (b_.byte() == 0) {
      unsigned bits = 0, mask = 0;
      for (std::size_t i = 0; i < defined.size() && b_.ok; ++i) {
        if (mask == 0) {
          bits = b_.byte();
          mask = 0x80;
        }
        defined[i] = (bits & mask) != 0;
        mask >>= 1;
      }
    }
    for (bool d : defined)
      if (d) b_.skip(4);
    return defined;
  }

  Bytes b_;
  std::uint64_t file_size_;
  std::vector<Folder> folders_;
  std::uint64_t largest_unpacked_ = 0;
};

std::uint64_t le(std::string_view s, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

}  // namespace

std::optional<std::string> seven_zip_header_fault(const std::filesystem::path& archive) {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(archive, ec);
  if (ec || size < 32) return std::nullopt;
  std::ifstream in(archive, std::ios::binary);
  std::string start(32, '\0');
  if (!in.read(start.data(), 32)) return std::nullopt;
  if (std::string_view(start).substr(0, 6) != std::string_view("7z\xBC\xAF\x27\x1C", 6)) return std::nullopt;
  const std::uint64_t offset = le(start, 12, 8), length = le(start, 20, 8);
  if (add(add(32, offset), length) > size) return std::string("его заголовок указывает за конец файла");
  if (length == 0 || length > kSevenZipHeaderCap) return std::nullopt;
  std::string header(static_cast<std::size_t>(length), '\0');
  in.seekg(static_cast<std::streamoff>(32 + offset));
  if (!in.read(header.data(), static_cast<std::streamsize>(length))) return std::nullopt;
  return HeaderLook(header, size).fault();
}

}  // namespace velora_tools::filesystem
