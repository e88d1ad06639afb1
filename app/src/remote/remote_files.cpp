#include "velora_lib/remote_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace velora_lib::remote_files {

std::string content_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 33> kTypes{{
      {"txt", "text/plain"},        {"md", "text/markdown"},          {"csv", "text/csv"},
      {"html", "text/html"},        {"htm", "text/html"},             {"json", "application/json"},
      {"xml", "application/xml"},   {"pdf", "application/pdf"},       {"zip", "application/zip"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},            {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},           {"svg", "image/svg+xml"},
      {"heic", "image/heic"},       {"bmp", "image/bmp"},             {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},         {"ogg", "audio/ogg"},             {"m4a", "audio/mp4"},
      {"mp4", "video/mp4"},         {"mov", "video/quicktime"},       {"webm", "video/webm"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"rtf", "application/rtf"},   {"odt", "application/vnd.oasis.opendocument.text"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
  }};
  auto slash = file_name.find_last_of('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= file_name.size()) return "application/octet-stream";
  std::string ext(file_name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace velora_lib::remote_files
