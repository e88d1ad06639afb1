#pragma once
// Short videos made as projects in the user's folders and rendered by a private Node.js runtime
// that the program installs per user, only at the user's request: its folder, readiness and setup,
// the runner of its `node` and of the render script, and the three project tools.
//
// Settings (environment): VELORA_VIDEO_RUNTIME_DIR (the runtime root), VELORA_VIDEO_DOWNLOAD_BASE
// (the npm registry the Node.js and npm archives come from), VELORA_VIDEO_BROWSER (the Chromium
// executable the renderer drives; nothing is ever downloaded for it).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/cancel.hpp"

namespace velora_lib::video {

using json = nlohmann::json;
namespace fs = std::filesystem;
using velora_tools::cancel::CancelGuard;
using velora_tools::cancel::CancelGuardPtr;

inline constexpr std::string_view kNodeVersion = "22.23.3";
inline constexpr std::string_view kNpmVersion = "10.9.11";
// The Remotion release a new project's marker names: the one its skeleton is written for. The
// runtime's packages sit a few patch releases lower (the registry serves the whole family only up
// to there); the skeleton uses nothing that differs between them, and the field is never read back.
inline constexpr std::string_view kProjectRemotionVersion = "4.0.532";
inline constexpr std::string_view kDefaultDownloadBase = "https://registry.npmjs.org";
inline constexpr std::string_view kLicenseNotice =
    "Remotion бесплатен для частных лиц и компаний до 3 сотрудников; компании больше нужна своя лицензия "
    "(https://www.remotion.pro/license)";
inline constexpr std::string_view kNotReadyText =
    "Компонент для видео не установлен или устарел: спроси согласия человека и вызови video_setup";
inline constexpr std::string_view kStoppedText = "Выполнение остановлено пользователем";

// ---- the built-in texts written into the runtime workspace ----
std::string_view package_json_text();
std::string_view package_lock_text();
std::string_view render_script_text();

// ---- the runtime folder ----
std::expected<fs::path, std::string> runtime_root();
fs::path node_exe(const fs::path& root);
fs::path npm_cli(const fs::path& root);

// A missing, unreadable or invalid stamp reads as null.
json read_stamp(const fs::path& root);
std::expected<void, std::string> write_stamp(const fs::path& root, const json& stamp);

std::string lock_fingerprint();
std::string runtime_fingerprint();

// The Chromium executable the renderer is given: the setting when set and not blank, else Debian's
// headless shell, else /usr/bin/chromium; nothing when none of them is an executable file.
std::optional<fs::path> browser_path();

struct Readiness {
  bool node = false;
  bool remotion = false;
  bool browser = false;
  bool fingerprint = false;
  bool ready() const { return node && remotion && browser && fingerprint; }
};
Readiness readiness(const fs::path& root);

// Where setup takes the two archives from and the digests they must have.
struct DownloadSource {
  std::string base;
  std::string node_sha256;
  std::string npm_sha256;
};
DownloadSource download_source();
// Test seam: replaces the built-in digests and base (nothing restores the defaults).
void set_download_source_for_tests(std::optional<DownloadSource> source);

// Downloads `url` into `target` and answers the SHA-256 of the written bytes (lowercase hex).
std::expected<std::string, std::string> download_verified(const std::string& url, const fs::path& target,
                                                          const CancelGuard* guard);

std::expected<json, std::string> video_status();
std::expected<json, std::string> setup(const CancelGuardPtr& guard);
// The runtime root when it is ready.
std::expected<fs::path, std::string> require_ready();

// ---- running the runtime's node ----
std::expected<void, std::string> write_if_changed(const fs::path& path, std::string_view text);
// `env`: variables the child gets besides its usual ones.
using EnvList = std::vector<std::pair<std::string, std::string>>;
std::expected<std::vector<std::string>, std::string> run_node(const fs::path& root, const std::vector<std::string>& args,
                                                              const fs::path& cwd, std::uint32_t limit_seconds,
                                                              const CancelGuardPtr& guard, const EnvList& env = {});
std::expected<json, std::string> runner(const fs::path& root, const std::vector<std::string>& command_and_args,
                                        const fs::path& cwd, std::uint32_t limit_seconds, const CancelGuardPtr& guard,
                                        const EnvList& env = {});

// ---- the project tools ----
std::expected<fs::path, std::string> require_project(const json& args);
std::vector<std::string> project_files(const fs::path& project);
std::expected<json, std::string> video_project(const json& args);
std::expected<json, std::string> video_preview(const json& args, const CancelGuardPtr& guard);
std::expected<json, std::string> video_render(const json& args, const CancelGuardPtr& guard);

}  // namespace velora_lib::video
