#pragma once
// The run profile: desktop or cloud, fixed for the life of the process. This build always runs the
// desktop profile; `VELORA_PROFILE` is read and has no effect.

#include <string>
#include <vector>

namespace velora_lib::profile {

enum class Profile { desktop, cloud };

// Thread-safe; the first call fills the cell.
Profile current();
const char* name(Profile p);

// "window.__VELORA_PROFILE__ = \"desktop\";" — run in every page before its own scripts; with
// VELORA_E2E set it also sets window.__VELORA_AUTOMATION__ = true.
std::string init_script();
// Every script the shell injects into every page (their hashes stand in each page's policy).
std::vector<std::string> injected_scripts();

}  // namespace velora_lib::profile
