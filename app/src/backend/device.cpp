#include "velora_lib/device.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "stores/store_files.hpp"
#include "velora_base/text.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/data_root.hpp"

namespace velora_lib::device {

std::string new_uuid() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

namespace {

// An id is sent in a header of every backend call: one that no header can carry (too long, a control
// character, not UTF-8) would make every call fail, so it counts as no id.
constexpr std::size_t kMaxIdBytes = 256;

bool usable_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes || !velora_base::text::is_valid_utf8(id)) return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

}  // namespace

std::string kept_id(const std::optional<std::filesystem::path>& file) {
  if (!file) return new_uuid();
  // Read no more than an id can be: a huge file is replaced, not held in memory.
  if (auto content = store_files::read_regular(*file, kMaxIdBytes * 4)) {
    const auto first = content->find_first_not_of(" \t\r\n\v\f");
    if (first != std::string::npos) {
      const auto last = content->find_last_not_of(" \t\r\n\v\f");
      std::string id = content->substr(first, last - first + 1);
      if (usable_id(id)) return id;
    }
  }
  std::string id = new_uuid();
  std::error_code ec;
  if (file->has_parent_path()) std::filesystem::create_directories(file->parent_path(), ec);
  (void)velora_tools::write_file_atomic(*file, id);
  return id;
}

std::string device_id() { return kept_id(velora_tools::app_data_file("device-id")); }

}  // namespace velora_lib::device
