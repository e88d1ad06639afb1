#pragma once
// A look at a 7z archive's header before the 7z reader takes it: the reader sizes its tables by the
// counts the header declares (streams, folders, files) and its buffer by the header's declared
// unpacked size, so a few hundred bytes could make it map gigabytes. Counts that cannot be written
// in the header, and streams that do not fit in the file, are refused here.

#include <filesystem>
#include <optional>
#include <string>

namespace velora_tools::filesystem {

// Largest unpacked size of a compressed header taken: far above what 200,000 entries need.
inline constexpr std::uint64_t kSevenZipHeaderCap = 256ull << 20;

// What is wrong with the archive's header, or nothing when the reader may have it (also when the
// header is of a kind this look does not follow: the reader then judges it alone).
std::optional<std::string> seven_zip_header_fault(const std::filesystem::path& archive);

}  // namespace velora_tools::filesystem
