#pragma once
// Self-update: our updater (a manifest at the update endpoint, a tar.gz of the install root signed
// with minisign), the staged package held in memory, the three install paths (on request, at
// start, at exit) and the outcome record the next run reads. A package is only ever staged after
// its signature verified: there is no unsigned path and no switch that skips the check.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velora_lib::auto_update {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
Version parse_version(std::string_view text);

// ---- our updater ----

struct UpdaterConfig {
  // "{{target}}", "{{arch}}", "{{current_version}}" and "{{bundle_type}}" are filled in, as written
  // and percent-encoded (endpoint_url).
  std::string endpoint;
  std::string pubkey;           // the minisign public key file as base64
  std::string current_version;  // the running version
  // What the updater holds in memory before any check: a manifest or a package past these sizes
  // is refused as it arrives (or at once when the server says so in advance).
  std::uint64_t max_manifest_bytes = 1ull << 20;
  std::uint64_t max_package_bytes = 1ull << 30;
};

struct UpdateDescriptor {
  std::string version;
  std::string current_version;
  std::string url;
  std::string signature;  // the minisign signature file as base64
  std::string notes;
  std::string pub_date;
  std::chrono::seconds timeout{30};
  std::uint64_t max_bytes = 1ull << 30;  // the package's size limit (from the configuration)
};

// "linux-x86_64" on this machine: the platform key of the manifest and the endpoint's fill-in.
std::string platform_key();

// What a package of ours is: a tar.gz of the install root.
inline constexpr const char* kBundleType = "tar.gz";
// The endpoint of a check, its placeholders filled for this machine and the running version.
std::string endpoint_url(const UpdaterConfig& config, std::string_view arch);
// One request to the endpoint: nothing when no newer version is offered.
std::expected<std::optional<UpdateDescriptor>, std::string> check(const UpdaterConfig& config,
                                                                  std::chrono::seconds timeout);

using ChunkFn = std::function<void(std::size_t chunk, std::optional<std::uint64_t> content_length)>;
// Downloads the package and checks its signature; the bytes only when it verified.
std::expected<std::string, std::string> download(const UpdateDescriptor& update, const std::string& pubkey,
                                                 const ChunkFn& on_chunk, const std::function<void()>& on_complete);

// A minisign signature over `data`: the key ids must match, the signature (prehashed BLAKE2b-512
// for "ED") and the global signature over signature and trusted comment must verify, and the
// trusted comment must name `version` and `platform` ("version:{} platform:{}"), so an older
// signed package cannot be offered again as a newer one.
std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature_b64,
                                                  std::string_view pubkey_b64, std::string_view version,
                                                  std::string_view platform);

// Unpacks a tar.gz into a sibling of `install_root` and swaps the two folders in one step; the
// old tree is removed after the swap. Entries that are absolute, hold "..", or link outside the
// root fail the install with the old root intact. The package must hold `executable_name`.
std::expected<void, std::string> install_package(std::string_view package, const std::filesystem::path& install_root,
                                                 const std::string& executable_name);

// ---- the state and the platform it talks to ----

struct Staged {
  UpdateDescriptor update;
  std::string bytes;
};

struct StagedInfo {
  std::string version;
  std::string current_version;
  nlohmann::ordered_json to_json() const;
};

// What the window shell offers the installer; tests pass their own.
struct Platform {
  UpdaterConfig config;
  std::function<std::expected<std::filesystem::path, std::string>()> executable;
  // The install root (the folder that holds the executable).
  std::function<std::expected<std::filesystem::path, std::string>(const std::filesystem::path& exe)> bundle_of;
  // Ends the process and starts `program`; in the program it does not return.
  std::function<void(const std::filesystem::path& program)> restart;
  std::function<void()> hide_windows;
  bool cloud_profile = false;
};
// The running program's platform: build-setting endpoint and key, the shell's restart and windows.
Platform default_platform(const std::string& current_version);

class AutoUpdateState {
 public:
  explicit AutoUpdateState(Platform platform) : platform(std::move(platform)) {}
  std::optional<StagedInfo> staged_info() const;
  std::optional<Staged> take_for_install();
  void stage(Staged staged);
  bool has_staged() const;

  std::atomic<bool> allowed_by_ui{false};
  std::atomic<bool> user_exit{false};
  std::atomic<bool> downloading{false};
  std::atomic<bool> installing{false};
  Platform platform;

 private:
  mutable std::mutex mutex_;
  std::optional<Staged> staged_;
};

using EventSink = std::function<void(const nlohmann::json& event)>;

std::expected<std::optional<Staged>, std::string> fetch(AutoUpdateState& state, const EventSink& on_event);
std::expected<std::optional<StagedInfo>, std::string> auto_update_prepare(AutoUpdateState& state,
                                                                          const EventSink& on_event);

enum class InstallWhen { exit, startup, manual };
struct OutcomeRecord {
  std::string version;
  std::string from;
  InstallWhen when = InstallWhen::manual;
  std::optional<std::string> error;
};
std::string outcome_text(const OutcomeRecord& record);
std::optional<OutcomeRecord> parse_outcome(std::string_view text);
void write_outcome(const OutcomeRecord& record);
// {version, from, when, installed, error} or none; the record is read once and deleted.
std::optional<nlohmann::ordered_json> auto_update_take_outcome(const std::string& running_version);

bool startup_install_blocked();
std::expected<void, std::string> prepare_platform_for_exit_install(const Platform& platform);
std::string abandon_install(AutoUpdateState& state, std::string message);
// Installs now; on success asks for the restart and answers nothing more (the program restarts).
std::expected<void, std::string> auto_update_install_now(AutoUpdateState& state, std::string_view reason);
void on_exit(AutoUpdateState* state);
void remove_no_relaunch_marker();

// Whether a dictation session is open (asked of the voice neighbour).
bool voice_session_open();

}  // namespace velora_lib::auto_update
