#pragma once

#include <filesystem>

namespace velora_tools::video_project {

// True when "velora-video.json" exists in the path's parent folder or one of the five further
// ancestors (the path's own folder is not examined).
bool is_inside_project(const std::filesystem::path& path);

}  // namespace velora_tools::video_project
