#pragma once
// The compiled-in application context: configuration (package, main window, security policy,
// plugin settings, icons), the embedded asset table and the resolved access list. Built once, on
// the configuration thread, before the application is built.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_lib/acl.hpp"
#include "velora_platform/assets.hpp"
#include "velora_platform/shell.hpp"

namespace velora_lib::config {

inline constexpr const char* kProductName = "VELORA";
inline constexpr const char* kVersion = "1.6.7";
inline constexpr const char* kIdentifier = "app.velora.desktop";
inline constexpr const char* kDescription = "VELORA desktop client for the closed beta (Windows, macOS)";
inline constexpr const char* kPackageName = "velora";
inline constexpr const char* kDeepLinkScheme = "velora";
// The plain-http origin of the shell's IPC pseudo-host on this machine.
inline constexpr const char* kIpcOrigin = "http://ipc.localhost";
// The policy of every page before nonces and hashes are added.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data:; connect-src 'self' ipc: "
    "http://ipc.localhost";
// The update endpoint and the key that signs update packages are settings of the build
// (VELORA_UPDATER_ENDPOINT, VELORA_UPDATER_PUBKEY); these are their defaults.
#ifndef VELORA_UPDATER_ENDPOINT
#define VELORA_UPDATER_ENDPOINT "https://updates.velora.app/updater/{{target}}-{{arch}}.json"
#endif
// Update signatures (minisign public key file, base64). A setting of the build, not a secret.
#ifndef VELORA_UPDATER_PUBKEY
#define VELORA_UPDATER_PUBKEY                                                                                        \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDVBMzE3RjhERkMwRTgyQzYKUldUR2dnNzhqWDh4V2hYRkFGTDJ1cnJN" \
  "K3JlcjJuYjNQL3BwMU5NRXVQUGo1RHhSQXdTd2xMU2IK"
#endif
inline constexpr const char* kUpdaterEndpoint = VELORA_UPDATER_ENDPOINT;
inline constexpr const char* kUpdaterPubkey = VELORA_UPDATER_PUBKEY;

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string text() const;
};
std::expected<SemVer, std::string> parse_version(const std::string& text);

struct Package {
  std::string product_name = kProductName;
  SemVer version;
  std::string identifier = kIdentifier;
  std::string authors = "VELORA";
  std::string description = kDescription;
  std::string crate_name = kPackageName;
};

struct Icon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, straight alpha
};

struct Context {
  Package package;
  std::vector<velora_platform::WindowOptions> windows;  // the main window only
  std::string csp = kContentSecurityPolicy;
  nlohmann::json plugins;  // "deep-link", "updater"
  std::vector<std::string> bundle_icons;
  std::string dev_url = "http://localhost:1420/";
  std::string frontend_dist = "../dist";
  Icon default_window_icon;
  const velora_platform::assets::Table* assets = nullptr;
  std::shared_ptr<const acl::AccessList> acl;
};

// The 32 x 32 rounded-square application icon.
Icon make_default_icon();

// Builds the whole context anew; errors name what failed.
std::expected<Context, std::string> build_context(const velora_platform::assets::Table& assets);

}  // namespace velora_lib::config

namespace velora_lib::assets {
// The embedded front end (empty when the build had no ui/).
velora_platform::assets::Table& table();
}  // namespace velora_lib::assets
