#include "velora_lib/hardware.hpp"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <sstream>

#include "velora_lib/device.hpp"
#include "velora_tools/data_root.hpp"

namespace velora_lib::hardware {
namespace {

// Assembled at run time so the fixed text is not one plain string in the binary; changing it
// changes every installation's fingerprint.
std::string salt() {
  std::string s;
  for (const char* part : {"velora", "-hw", "-v1", ":"}) s += part;
  return s;  // 13 ASCII characters
}

std::optional<std::string> read_machine_id(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  const auto first = content.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return std::nullopt;
  const auto last = content.find_last_not_of(" \t\r\n\v\f");
  return content.substr(first, last - first + 1);
}

}  // namespace

std::string fingerprint(const std::string& machine_identifier) {
  const std::string input = salt() + machine_identifier;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string hardware_id_from(const std::optional<std::filesystem::path>& machine_id_file,
                             const std::optional<std::filesystem::path>& fallback_file) {
  std::optional<std::string> machine;
  if (machine_id_file) machine = read_machine_id(*machine_id_file);
  return fingerprint(machine ? *machine : device::kept_id(fallback_file));
}

std::string hardware_id() {
  // The data root is only asked for when the machine has no identifier of its own.
  if (auto machine = read_machine_id("/etc/machine-id")) return fingerprint(*machine);
  return fingerprint(device::kept_id(velora_tools::app_data_file("hardware-id")));
}

}  // namespace velora_lib::hardware
