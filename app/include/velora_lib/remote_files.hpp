#pragma once
// Files to and from the paired phone, through the cloud storage the backend hands out addresses
// for; and the extension table of the content types sent with uploads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velora_lib/attachments.hpp"
#include "velora_lib/backend.hpp"
#include "velora_lib/ipc.hpp"

namespace velora_lib::remote_files {

// The MIME type of a file name or path by its extension (lower-cased); "application/octet-stream"
// for none or an unknown one. Never fails.
std::string content_type_for(std::string_view name);

inline constexpr std::uint64_t kSizeLimit = 52428800;  // 50 MiB
// The storage host of this build.
std::string_view storage_host();

// Storage addresses only: https on the storage host (or a subdomain) with no port or user info,
// or the backend's own scheme, host and port with a path under /_local/remote/.
bool remote_file_url_allowed(std::string_view url, std::string_view base_url,
                             std::string_view storage = storage_host());

// The name a file is offered under, or the refusal.
std::expected<std::string, std::string> uploadable(const std::filesystem::path& path);

struct UploadedFile {
  std::string file_id;
  std::string name;
  std::uint64_t size = 0;
};
nlohmann::ordered_json to_json(const UploadedFile& file);  // {"fileId", "name", "size"}

// Asks the backend for an upload slot (POST /remote/v1/files with the body given).
using SlotRequest = std::function<std::expected<backend::Value, backend::BackendError>(const nlohmann::ordered_json&)>;
std::expected<UploadedFile, std::string> upload_with(const std::filesystem::path& path, const SlotRequest& ask,
                                                     std::string_view base_url,
                                                     std::string_view storage = storage_host());

// attachments/remote under the data root, created.
std::expected<std::filesystem::path, std::string> remote_dir();
std::string safe_file_name(std::string_view name);
// "{uuid}-{cleaned name}", at most 255 bytes.
std::string remote_file_name(std::string_view name);
std::expected<attachments::AttachmentInfo, std::string> download_to(std::string_view url, std::string_view base_url,
                                                                    std::string_view name,
                                                                    const std::filesystem::path& folder,
                                                                    std::string_view storage = storage_host());

// remote_upload_file, remote_download_file.
void register_commands(ipc::Router& router);

}  // namespace velora_lib::remote_files
