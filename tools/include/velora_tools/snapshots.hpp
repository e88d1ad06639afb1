#pragma once
// The screenshot store: fresh file paths for images the agent makes, in "screenshots" under the
// data root, and a sweep that deletes its own files two weeks after they were last written.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velora_tools::snapshots {

// "{%Y%m%d-%H%M%S}-{prefix}-{6 hex}.png" in the screenshots folder (not created), as the path's
// own bytes (an answer shows it with args::shown_path), or "Не удалось создать каталог для скриншотов".
std::expected<std::string, std::string> screenshot_path(std::string_view prefix);

// Sweeps the data root's screenshots folder; nothing when it is unavailable.
void prune_screenshots();

// The sweep itself; runs at most once in 6 hours per process.
void prune_screenshots_in(const std::filesystem::path& folder);

// Whether the sweep would consider a file name its own (after ASCII lower-casing).
bool is_screenshot_name(std::string_view name);

namespace test_hooks {
// Forgets the last sweep, so the next call sweeps.
void reset_sweep();
}  // namespace test_hooks

}  // namespace velora_tools::snapshots
