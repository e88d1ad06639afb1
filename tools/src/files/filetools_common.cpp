#include "files/filetools_common.hpp"

#include "runtime/core_text.hpp"

#include <cstring>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace velora_tools::filetools_detail {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text ? text : "Unknown error", error_number);
}

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one; `bad` then
// gets the length of the maximal invalid subpart to replace with one U+FFFD.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char x = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    // Fast path for ASCII runs.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return core_text::lossy_utf8(bytes);
}

std::string lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(text);
  const std::string repaired = utf8_lossy(text);
  // The final-sigma rule depends on context; leave Greek capital sigma to ICU's full algorithm.
  if (repaired.find("\xCE\xA3") != std::string::npos) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(repaired.data(), static_cast<int32_t>(repaired.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
  }
  // Otherwise the full mapping is the simple one per character, except U+0130 (two characters).
  std::string out;
  out.reserve(repaired.size());
  const auto* s = reinterpret_cast<const unsigned char*>(repaired.data());
  const std::size_t n = repaired.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++i;
      continue;
    }
    const std::size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    UChar32 cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += len;
    if (cp == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    // Basic Cyrillic capitals map by a fixed offset; everything else through ICU's tables.
    const UChar32 lo = cp >= 0x410 && cp <= 0x42F   ? cp + 0x20
                       : cp >= 0x400 && cp <= 0x40F ? cp + 0x50
                       : (cp >= 0x430 && cp <= 0x45F) ? cp
                                                      : u_tolower(cp);
    char buffer[4];
    int32_t w = 0;
    U8_APPEND_UNSAFE(buffer, w, lo);
    out.append(buffer, static_cast<std::size_t>(w));
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace velora_tools::filetools_detail

// ---- whole-file reading and replacing ----

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "velora_tools/atomic_file.hpp"
#include "velora_tools/backup.hpp"

namespace velora_tools::filetools_detail {

namespace {

constexpr std::string_view kNotRegular = "это не обычный файл, а устройство, канал или сокет";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::optional<std::uintmax_t> cap) {
  // Non-blocking open: opening a pipe without a writer would otherwise wait forever.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return std::unexpected(last_os_error());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(last_os_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  if (cap && static_cast<std::uintmax_t>(st.st_size) > *cap) return std::unexpected(std::string());
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(cap ? std::min<std::uintmax_t>(st.st_size, *cap) : st.st_size));
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (cap && bytes.size() > *cap) return std::unexpected(std::string());
  }
  return bytes;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> copy_fd(int in, int out) {
  while (true) {
    const ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) break;  // fall back to plain reads and writes
      return std::unexpected(last_os_error());
    }
    if (n == 0) return {};
  }
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return {};
    if (auto ok = write_all(out, std::string_view(buffer, static_cast<std::size_t>(n))); !ok) return ok;
  }
}

std::expected<std::optional<std::string>, std::string> replace_file(const std::filesystem::path& target,
                                                                    std::string_view operation,
                                                                    const ContentWriter& write,
                                                                    std::optional<unsigned> mode) {
  if (auto refusal = backup::refuse_store_target(target)) return std::unexpected(*refusal);

  // The replaced file's permission bits carry over, so a script stays executable.
  struct stat old {};
  if (!mode && ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;

  const auto parent = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  sweep_stale_temporaries(parent);
  std::random_device rd;
  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 20 && raw < 0; ++attempt) {
    // Not derived from the target's name, which may already be as long as names can be.
    temp = parent / fmt::format(".velora-write-{:08x}{:08x}.tmp", rd(), rd());
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return std::unexpected(last_os_error());
  }
  if (raw < 0) return std::unexpected(os_error_text(EEXIST));
  Fd out(raw);
  const auto fail = [&](std::string text) -> std::expected<std::optional<std::string>, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  };
  if (auto ok = write(out.get()); !ok) return fail(ok.error());
  if (mode && ::fchmod(out.get(), static_cast<mode_t>(*mode)) != 0) return fail(last_os_error());
  if (::fsync(out.get()) != 0) return fail(last_os_error());
  if (::close(out.release()) != 0) return fail(last_os_error());

  auto backup_id = backup::guard_overwrite(target, operation);
  if (!backup_id) return fail(backup_id.error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_os_error());
  return *backup_id;
}

}  // namespace velora_tools::filetools_detail
