#include "velora_tools/video_project.hpp"

#include <system_error>

namespace velora_tools::video_project {

bool is_inside_project(const std::filesystem::path& path) {
  auto folder = path.parent_path();
  for (int level = 0; level < 6 && !folder.empty(); ++level) {
    std::error_code ec;
    if (std::filesystem::exists(folder / "velora-video.json", ec)) return true;
    auto up = folder.parent_path();
    if (up == folder) break;
    folder = up;
  }
  return false;
}

}  // namespace velora_tools::video_project
