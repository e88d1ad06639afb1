#pragma once
// The persistent device id: a random UUID kept in the data-root file "device-id".

#include <filesystem>
#include <optional>
#include <string>

namespace velora_lib::device {

// The trimmed content of "device-id" when it is not blank, otherwise a new random UUID written
// there (a failed write is ignored). Never fails; without a data root every call gives a new id.
std::string device_id();

// A new random version-4 UUID, lower-case and hyphenated.
std::string new_uuid();

// The rule shared with the hardware id: the trimmed content of `file` when it is readable and not
// blank; otherwise a new UUID written to it (folder created first, failures ignored). Without a
// file, a new UUID that is not kept.
std::string kept_id(const std::optional<std::filesystem::path>& file);

}  // namespace velora_lib::device
