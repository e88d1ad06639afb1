#include "velora_lib/acl.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "velora_lib/config_files.hpp"
#include "velora_lib/ipc.hpp"

namespace velora_lib::acl {

std::string command_key(std::string_view manifest, std::string_view command) {
  if (manifest == kAppManifest) return std::string(command);
  std::string_view plugin = manifest;
  if (plugin.rfind("core:", 0) == 0) plugin.remove_prefix(5);
  return fmt::format("plugin:{}|{}", plugin, command);
}

std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string out(prefix);
  out += "-";
  for (char c : command) out += (c == '_') ? '-' : c;
  return out;
}

Manifest make_manifest(std::string key, const std::vector<std::string>& commands,
                       std::optional<std::vector<std::string>> default_permissions) {
  Manifest m;
  m.key = std::move(key);
  m.commands = commands;
  for (const auto& c : commands) {
    Permission allow{permission_name("allow", c), {c}, {}};
    Permission deny{permission_name("deny", c), {}, {c}};
    m.permissions.emplace(allow.identifier, allow);
    m.permissions.emplace(deny.identifier, deny);
  }
  if (default_permissions) m.default_set = PermissionSet{"default", *default_permissions};
  return m;
}

namespace {

bool glob_match(const std::vector<std::string>& patterns, std::string_view label) {
  std::string l(label);
  for (const auto& p : patterns) {
    if (fnmatch(p.c_str(), l.c_str(), 0) == 0) return true;
  }
  return false;
}

bool entry_matches(const ResolvedEntry& e, std::string_view window, std::string_view webview, bool local) {
  if (e.local && !local) return false;
  return glob_match(e.webviews, webview) || glob_match(e.windows, window);
}

// "core:window:allow-close" -> ("core:window", "allow-close"); "allow-x" -> (app, "allow-x").
std::pair<std::string, std::string> split_reference(std::string_view ref, std::string_view home) {
  auto colon = ref.rfind(':');
  if (colon == std::string_view::npos) return {std::string(home), std::string(ref)};
  return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
}

}  // namespace

std::expected<AccessList, std::string> AccessList::resolve(const std::vector<Manifest>& manifests,
                                                            const std::vector<Capability>& capabilities) {
  AccessList out;
  std::map<std::string, const Manifest*> by_key;
  for (const auto& m : manifests) {
    by_key[m.key] = &m;
    out.permission_count_ += m.permissions.size();
    for (const auto& c : m.commands) out.known_.insert(command_key(m.key, c));
  }
  for (const auto& cap : capabilities) {
    ResolvedEntry entry{cap.local, cap.windows, cap.webviews};
    std::set<std::string> seen;
    std::function<std::expected<void, std::string>(const std::string&, const std::string&, int)> expand;
    expand = [&](const std::string& ref, const std::string& home, int depth) -> std::expected<void, std::string> {
      if (depth > 16) return std::unexpected("permission sets nest too deep at " + ref);
      auto [mkey, id] = split_reference(ref, home);
      auto mit = by_key.find(mkey);
      if (mit == by_key.end()) return std::unexpected(fmt::format("capability {}: unknown manifest {}", cap.identifier, mkey));
      const Manifest& m = *mit->second;
      if (!seen.insert(mkey + ":" + id).second) return {};
      const PermissionSet* set = nullptr;
      if (id == "default") {
        if (!m.default_set) return std::unexpected(fmt::format("manifest {} has no default set", mkey));
        set = &*m.default_set;
      } else if (auto sit = m.sets.find(id); sit != m.sets.end()) {
        set = &sit->second;
      }
      if (set) {
        for (const auto& p : set->permissions) {
          if (auto r = expand(p, mkey, depth + 1); !r) return r;
        }
        return {};
      }
      auto pit = m.permissions.find(id);
      if (pit == m.permissions.end()) {
        return std::unexpected(fmt::format("capability {}: unknown permission {}:{}", cap.identifier, mkey, id));
      }
      for (const auto& c : pit->second.commands_allowed) out.allowed_[command_key(mkey, c)].push_back(entry);
      for (const auto& c : pit->second.commands_denied) out.denied_[command_key(mkey, c)].push_back(entry);
      return {};
    };
    for (const auto& p : cap.permissions) {
      if (auto r = expand(p, std::string(kAppManifest), 0); !r) return std::unexpected(r.error());
    }
  }
  return out;
}

bool AccessList::allowed(std::string_view key, std::string_view window, std::string_view webview,
                         bool local_origin) const {
  if (auto d = denied_.find(key); d != denied_.end()) {
    for (const auto& e : d->second) {
      if (entry_matches(e, window, webview, local_origin)) return false;
    }
  }
  auto a = allowed_.find(key);
  if (a == allowed_.end()) return false;
  return std::any_of(a->second.begin(), a->second.end(),
                     [&](const ResolvedEntry& e) { return entry_matches(e, window, webview, local_origin); });
}

bool AccessList::knows(std::string_view key) const {
  return known_.count(key) != 0 || allowed_.count(key) != 0 || denied_.count(key) != 0;
}

std::vector<std::string> AccessList::granted_to(std::string_view label) const {
  std::vector<std::string> out;
  for (const auto& [key, entries] : allowed_) {
    if (allowed(key, label, label, true)) out.push_back(key);
  }
  return out;
}

std::expected<std::vector<Manifest>, std::string> builtin_manifests() {
  std::vector<Manifest> out;
  std::vector<std::string> app_commands;
  std::vector<std::string> app_allows;
  for (const auto& c : ipc::command_table()) {
    app_commands.emplace_back(c.name);
    app_allows.push_back(permission_name("allow", c.name));
  }
  Manifest app = make_manifest(std::string(kAppManifest), app_commands, std::nullopt);
  app.sets.emplace(std::string(kAppCommandSet), PermissionSet{std::string(kAppCommandSet), app_allows});
  out.push_back(std::move(app));

  auto text = config::embedded_file("permissions/plugins.json");
  if (!text) return std::unexpected("permissions/plugins.json is not compiled in");
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::unexpected("permissions/plugins.json is not a JSON object");
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key().rfind("__", 0) == 0) continue;
    const auto& v = it.value();
    std::vector<std::string> commands = v.value("commands", std::vector<std::string>{});
    std::optional<std::vector<std::string>> def;
    if (v.contains("default")) def = v["default"].get<std::vector<std::string>>();
    out.push_back(make_manifest(it.key(), commands, def));
  }
  return out;
}

std::expected<Capability, std::string> parse_capability(const nlohmann::json& doc) {
  if (!doc.is_object() || !doc.contains("identifier") || !doc["identifier"].is_string()) {
    return std::unexpected("capability without an identifier");
  }
  try {
    Capability c;
    c.identifier = doc["identifier"].get<std::string>();
    c.local = doc.value("local", true);
    c.windows = doc.value("windows", std::vector<std::string>{});
    c.webviews = doc.value("webviews", std::vector<std::string>{});
    c.permissions = doc.value("permissions", std::vector<std::string>{});
    return c;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("capability {}: {}", doc["identifier"].get<std::string>(), e.what()));
  }
}

std::expected<std::vector<Capability>, std::string> builtin_capabilities() {
  std::vector<Capability> out;
  for (const auto& name : config::embedded_file_names()) {
    if (name.rfind("capabilities/", 0) != 0) continue;
    auto text = config::embedded_file(name);
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(name + " is not JSON");
    auto cap = parse_capability(doc);
    if (!cap) return std::unexpected(cap.error());
    out.push_back(std::move(*cap));
  }
  return out;
}

}  // namespace velora_lib::acl
