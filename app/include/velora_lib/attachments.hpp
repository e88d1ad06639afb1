#pragma once
// The native side of the composer's attachments: pasted data saved as real files in the folder
// "attachments" under the data root (kept 30 days), descriptions of attached paths, small images as
// `data:` URLs for thumbnails, and the desktop's own pickers for files and for a folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora_lib::attachments {

inline constexpr std::size_t kMaxPastedBytes = 33554432;      // 32 MiB
inline constexpr std::uintmax_t kMaxPreviewBytes = 16777216;  // 16 MiB
inline constexpr std::int64_t kPastedKeepSeconds = 2592000;   // 30 days

enum class AttachmentKind { File, Directory, Missing };

struct AttachmentInfo {
  std::string path;
  std::string name;
  AttachmentKind kind = AttachmentKind::Missing;
  std::optional<std::uint64_t> size;
  bool image = false;
};
// {"path", "name", "kind", "size", "image"}, in that order.
nlohmann::ordered_json to_json(const AttachmentInfo& info);

// The MIME type of an image extension of the table (png, jpg, jpeg, gif, webp, bmp, avif, svg).
std::optional<const char*> image_mime(const std::filesystem::path& path);
// "{stem}-{%Y%m%d-%H%M%S}-{6 hex digits}.{ext}" from the page's file name.
std::string pasted_file_name(std::string_view name);
std::expected<AttachmentInfo, std::string> save_pasted(std::string_view name, std::string_view base64_data);
// Deletes regular files older than 30 days directly in `folder`; never fails.
void prune_pasted(const std::filesystem::path& folder);
std::optional<std::string> preview_data_url(const std::filesystem::path& path);
// The file at these bytes, its path and name in the listing's shown form (args::shown_path).
AttachmentInfo describe(const std::string& path);
// The page's paths, each read in the shown form.
std::vector<AttachmentInfo> describe_attachments(const std::vector<std::string>& paths);

// The pickers (blocking until the user answers). Chosen paths in the listing's shown form.
// A section names what it asks for in `title` (a receipt or a statement); otherwise the file
// picker's own title.
std::expected<std::vector<std::string>, std::string> select_attachment_files(
    const std::optional<std::string>& default_path, const std::optional<std::string>& title = std::nullopt);
std::expected<std::optional<std::string>, std::string> select_attachment_directory(
    const std::optional<std::string>& default_path);

}  // namespace velora_lib::attachments
