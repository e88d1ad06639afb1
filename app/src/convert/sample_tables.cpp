// The sample tables of an ISO media file (MP4, QuickTime, 3GP, M4A) held against the file's size.
// A track's tables say how many samples it has; the reader believes them and sets aside an index
// entry for each before it reads a single one, so a few hundred bytes claiming tens of millions of
// samples took gigabytes and many seconds, in the probe and in ffmpeg alike. Every sample of a file
// is at least one byte of it, and every table entry stands in its box: a file whose tables claim
// more than that is refused before any reader is given it.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "velora_lib/convert_file.hpp"

namespace velora_lib::convert_file {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return b && a > kMax / b ? kMax : a * b; }

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const unsigned char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

// The walk reads a box header at a time; a file of nothing but empty boxes is given up on well
// before its walk would cost more than the reading it stands in front of.
constexpr std::size_t kMaxBoxes = 200000;

class Reader {
 public:
  Reader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const { return size_; }
  bool read(std::uint64_t at, void* into, std::size_t n) const {
    if (at > size_ || n > size_ - at) return false;
    auto* out = static_cast<unsigned char*>(into);
    while (n) {
      const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      at += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  bool tired() { return ++boxes_ > kMaxBoxes; }

 private:
  int fd_;
  std::uint64_t size_;
  std::size_t boxes_ = 0;
};

struct Box {
  std::array<char, 4> type{};
  std::uint64_t payload = 0;  // where its content starts
  std::uint64_t end = 0;      // where it ends
  bool is(const char* t) const { return std::memcmp(type.data(), t, 4) == 0; }
  std::uint64_t length() const { return end - payload; }
};

// The boxes from `at` to `end`, one after another; false when the walk was given up (a malformed
// or endless run of boxes), in which case the readers judge the file themselves.
template <typename Each>
bool boxes(Reader& r, std::uint64_t at, std::uint64_t end, Each&& each) {
  while (at + 8 <= end) {
    if (r.tired()) return false;
    unsigned char h[16];
    if (!r.read(at, h, 8)) return false;
    Box b;
    std::memcpy(b.type.data(), h + 4, 4);
    std::uint64_t size = be32(h);
    std::uint64_t header = 8;
    if (size == 1) {
      if (!r.read(at + 8, h + 8, 8)) return false;
      size = be64(h + 8);
      header = 16;
    } else if (size == 0) {
      size = end - at;  // to the end of what holds it
    }
    if (size < header || size > end - at) return false;
    b.payload = at + header;
    b.end = at + size;
    if (!each(b)) return false;
    at = b.end;
  }
  return true;
}

// One track's tables, as far as they decide the reader's index.
struct Track {
  std::array<char, 4> handler{};
  std::uint64_t stsz_count = 0;
  bool stts_single_unit = false;  // one entry of duration 1: old uncompressed sound, read chunk by chunk
  std::uint64_t chunks = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stsc;  // first chunk, samples per chunk
  bool overfull = false;  // a table claims more entries than its box holds
};

// A full box's entry count at `at` (after version and flags) held against the room for `width`
// bytes an entry after it; the count, or none when the box is too short to hold one.
std::optional<std::uint64_t> entries(Reader& r, const Box& b, std::uint64_t header, std::uint64_t width,
                                     bool& overfull) {
  unsigned char c[4];
  if (b.length() < header + 4 || !r.read(b.payload + header, c, 4)) return std::nullopt;
  const std::uint64_t n = be32(c);
  if (mul(n, width) > b.length() - header - 4) overfull = true;
  return n;
}

bool read_stbl(Reader& r, const Box& stbl, Track& t) {
  return boxes(r, stbl.payload, stbl.end, [&](const Box& b) {
    if (b.is("stsz")) {
      unsigned char c[12];
      if (b.length() < 12 || !r.read(b.payload, c, 12)) return true;
      t.stsz_count = be32(c + 8);
      // Sizes stand in the box unless one size holds for every sample.
      if (be32(c + 4) == 0 && mul(t.stsz_count, 4) > b.length() - 12) t.overfull = true;
    } else if (b.is("stz2")) {
      unsigned char c[12];
      if (b.length() < 12 || !r.read(b.payload, c, 12)) return true;
      t.stsz_count = be32(c + 8);
      const std::uint64_t bits = c[7];
      if ((mul(t.stsz_count, bits) + 7) / 8 > b.length() - 12) t.overfull = true;
    } else if (b.is("stts")) {
      auto n = entries(r, b, 4, 8, t.overfull);
      unsigned char e[8];
      if (n && *n == 1 && !t.overfull && r.read(b.payload + 8, e, 8)) t.stts_single_unit = be32(e + 4) == 1;
    } else if (b.is("stsc")) {
      auto n = entries(r, b, 4, 12, t.overfull);
      if (!n || t.overfull) return true;
      // Read in pieces: a long table is honest only as long as the file that holds it.
      constexpr std::uint64_t kPiece = 4096;
      std::vector<unsigned char> piece;
      for (std::uint64_t i = 0; i < *n; i += kPiece) {
        const std::uint64_t count = std::min(kPiece, *n - i);
        piece.resize(count * 12);
        if (!r.read(b.payload + 8 + i * 12, piece.data(), piece.size())) return true;
        for (std::uint64_t k = 0; k < count; ++k) t.stsc.emplace_back(be32(&piece[k * 12]), be32(&piece[k * 12 + 4]));
      }
    } else if (b.is("stco")) {
      if (auto n = entries(r, b, 4, 4, t.overfull)) t.chunks = *n;
    } else if (b.is("co64")) {
      if (auto n = entries(r, b, 4, 8, t.overfull)) t.chunks = *n;
    } else if (b.is("ctts")) {
      entries(r, b, 4, 8, t.overfull);
    } else if (b.is("stss") || b.is("stps")) {
      entries(r, b, 4, 4, t.overfull);
    }
    return true;
  });
}

// The index entries the reader makes for a track. Samples one by one, as the size table counts
// them; old uncompressed sound in pieces of up to 1024 samples of a chunk, as the chunk tables
// lay them out (there a sample may be less than a byte of a compressed block).
std::uint64_t index_entries(const Track& t) {
  const bool by_chunk = std::memcmp(t.handler.data(), "soun", 4) == 0 && t.stts_single_unit;
  if (!by_chunk) return t.stsz_count;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < t.stsc.size(); ++i) {
    const auto [first, per_chunk] = t.stsc[i];
    std::uint64_t chunks = 0;
    if (i + 1 < t.stsc.size() && t.stsc[i + 1].first > first) chunks = t.stsc[i + 1].first - first;
    else if (first >= 1 && t.chunks >= first - 1) chunks = t.chunks - (first - 1);
    total = add(total, mul(chunks, (per_chunk + 1023) / 1024));
  }
  return total;
}

}  // namespace

std::optional<SampleClaim> overclaimed_samples(int fd, std::uint64_t file_size) {
  Reader r(fd, file_size);
  std::uint64_t claimed = 0;
  bool overfull = false;
  auto track = [&](const Box& trak) {
    Track t;
    boxes(r, trak.payload, trak.end, [&](const Box& mdia) {
      if (!mdia.is("mdia")) return true;
      return boxes(r, mdia.payload, mdia.end, [&](const Box& b) {
        if (b.is("hdlr")) {
          unsigned char h[12];
          if (b.length() >= 12 && r.read(b.payload, h, 12)) std::memcpy(t.handler.data(), h + 8, 4);
        } else if (b.is("minf")) {
          boxes(r, b.payload, b.end, [&](const Box& stbl) {
            if (stbl.is("stbl")) read_stbl(r, stbl, t);
            return true;
          });
        }
        return true;
      });
    });
    overfull = overfull || t.overfull;
    claimed = add(claimed, index_entries(t));
    return true;
  };
  // Movie fragments count their samples in their runs: each run's count, and each sample's fields
  // after it when the run carries any.
  auto fragment = [&](const Box& moof) {
    return boxes(r, moof.payload, moof.end, [&](const Box& traf) {
      if (!traf.is("traf")) return true;
      return boxes(r, traf.payload, traf.end, [&](const Box& trun) {
        if (!trun.is("trun")) return true;
        unsigned char h[8];
        if (trun.length() < 8 || !r.read(trun.payload, h, 8)) return true;
        const std::uint32_t flags = be32(h) & 0xFFFFFF;
        const std::uint64_t count = be32(h + 4);
        claimed = add(claimed, count);
        std::uint64_t fixed = 8 + (flags & 0x1 ? 4 : 0) + (flags & 0x4 ? 4 : 0);
        std::uint64_t per_sample = 0;
        for (std::uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u})
          if (flags & bit) per_sample += 4;
        if (fixed > trun.length() || mul(count, per_sample) > trun.length() - fixed) overfull = true;
        return true;
      });
    });
  };
  boxes(r, 0, file_size, [&](const Box& top) {
    if (top.is("moov")) {
      return boxes(r, top.payload, top.end, [&](const Box& b) {
        if (b.is("trak")) track(b);
        return true;
      });
    }
    if (top.is("moof")) return fragment(top);
    return true;
  });
  if (overfull || claimed > file_size) return SampleClaim{claimed, overfull};
  return std::nullopt;
}

}  // namespace velora_lib::convert_file
