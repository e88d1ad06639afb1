#pragma once
// The starter workspace: the folder "velora" in the user's home, made when missing and otherwise
// left exactly as it is.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace velora_lib::onboarding {

struct StarterWorkspace {
  std::string path;  // in the shown form of args::shown_path
};
inline nlohmann::json to_json(const StarterWorkspace& w) { return {{"path", w.path}}; }

std::expected<StarterWorkspace, std::string> setup_starter_workspace();

}  // namespace velora_lib::onboarding
