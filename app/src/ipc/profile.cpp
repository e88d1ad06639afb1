#include "velora_lib/profile.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace velora_lib::profile {

Profile current() {
  static const Profile cell = [] {
    // Read for diagnostics only: no value selects the cloud profile in this build.
    (void)std::getenv("VELORA_PROFILE");
    return Profile::desktop;
  }();
  return cell;
}

const char* name(Profile p) { return p == Profile::cloud ? "cloud" : "desktop"; }

std::string init_script() {
  std::string script = "window.__VELORA_PROFILE__ = " + nlohmann::json(name(current())).dump() + ";";
  // Automation runs get a flag beside the profile; the main page then offers its test entry.
  if (std::getenv("VELORA_E2E") != nullptr) script += " window.__VELORA_AUTOMATION__ = true;";
  return script;
}

std::vector<std::string> injected_scripts() { return {init_script()}; }

}  // namespace velora_lib::profile
