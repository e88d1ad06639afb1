#pragma once
// The device fingerprint sent with sign-in and guest requests: 64 lower-case hex digits, the SHA-256
// of a fixed salt followed by the machine identifier. On Linux the machine identifier is the
// content of /etc/machine-id; without one, a random UUID kept in the data-root file "hardware-id".

#include <filesystem>
#include <optional>
#include <string>

namespace velora_lib::hardware {

// Never fails and caches nothing.
std::string hardware_id();

// The same, reading the machine identifier from `machine_id_file` (nothing: skip that step) and
// keeping the fallback in `fallback_file`. For tests.
std::string hardware_id_from(const std::optional<std::filesystem::path>& machine_id_file,
                             const std::optional<std::filesystem::path>& fallback_file);

// SHA-256 of the salt followed by `machine_identifier`, as 64 lower-case hex digits.
std::string fingerprint(const std::string& machine_identifier);

}  // namespace velora_lib::hardware
