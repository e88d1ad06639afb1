#pragma once
// The command access list: permission manifests (the application's and each shell plugin's), the
// capability files (one per window), their resolution into a map from command key to grants, and
// the check made before any handler runs. Plain C++ (no GTK).

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora_lib::acl {

inline constexpr std::string_view kAppManifest = "__app-acl__";
inline constexpr std::string_view kAppCommandSet = "main-window-all-commands";

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;  // bare (this manifest) or "manifest:identifier"
};

struct Manifest {
  std::string key;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
  std::optional<PermissionSet> default_set;
  std::vector<std::string> commands;
};

struct Capability {
  std::string identifier;
  bool local = true;
  std::vector<std::string> windows;   // glob patterns on the window label
  std::vector<std::string> webviews;  // glob patterns on the web-view label
  std::vector<std::string> permissions;
};

struct ResolvedEntry {
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

// "execute_tool" for an application command, "plugin:window|start_dragging" for core:window's.
std::string command_key(std::string_view manifest, std::string_view command);
// "allow-execute-tool" <-> "execute_tool".
std::string permission_name(std::string_view prefix, std::string_view command);

// A manifest where each command has one allow- and one deny- permission; `default_permissions`
// names the default set (empty vector: none).
Manifest make_manifest(std::string key, const std::vector<std::string>& commands,
                       std::optional<std::vector<std::string>> default_permissions);

class AccessList {
 public:
  static std::expected<AccessList, std::string> resolve(const std::vector<Manifest>& manifests,
                                                         const std::vector<Capability>& capabilities);

  // Whether a page of window `window`, web view `webview` may call `key`. A page not served by the
  // application itself (local_origin false) matches no local grant.
  bool allowed(std::string_view key, std::string_view window, std::string_view webview, bool local_origin) const;
  // Whether `key` names a command of any manifest.
  bool knows(std::string_view key) const;

  const std::map<std::string, std::vector<ResolvedEntry>, std::less<>>& allowed_map() const { return allowed_; }
  const std::map<std::string, std::vector<ResolvedEntry>, std::less<>>& denied_map() const { return denied_; }
  std::size_t permission_count() const { return permission_count_; }
  // Command keys granted to a window (by label; web view of the same label), for diagnostics and tests.
  std::vector<std::string> granted_to(std::string_view label) const;

 private:
  std::map<std::string, std::vector<ResolvedEntry>, std::less<>> allowed_;
  std::map<std::string, std::vector<ResolvedEntry>, std::less<>> denied_;
  std::set<std::string, std::less<>> known_;
  std::size_t permission_count_ = 0;
};

// The manifests of this application: its own (from the command table) and the shell plugins'
// (from the compiled-in permission file).
std::expected<std::vector<Manifest>, std::string> builtin_manifests();
// The compiled-in capability files.
std::expected<std::vector<Capability>, std::string> builtin_capabilities();
std::expected<Capability, std::string> parse_capability(const nlohmann::json& doc);

}  // namespace velora_lib::acl
