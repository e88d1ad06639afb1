#include "velora_lib/device.hpp"

#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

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

std::string kept_id(const std::optional<std::filesystem::path>& file) {
  if (!file) return new_uuid();
  {
    std::ifstream in(*file, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      const std::string content = text.str();
      const auto first = content.find_first_not_of(" \t\r\n\v\f");
      if (first != std::string::npos) {
        const auto last = content.find_last_not_of(" \t\r\n\v\f");
        return content.substr(first, last - first + 1);
      }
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
