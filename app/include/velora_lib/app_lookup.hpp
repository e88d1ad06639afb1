#pragma once
// Finding an installed game by a loose name: the user's Steam library (~/.local/share/Steam, else
// ~/.steam/steam), scored by words, tolerant of case and punctuation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora_lib::app_lookup {

struct Found {
  std::string name;    // as the manifest writes it
  std::string target;  // "steam://rungameid/{appid}"
  std::string via = "steam";
};

std::optional<Found> find(std::string_view request);
std::optional<Found> best(std::string_view request, const std::vector<Found>& candidates);
// Letters and digits only (any script), full Unicode lower case.
std::string normalize(std::string_view text);
std::vector<std::string> words(std::string_view text);
// Every "path" value of libraryfolders.vdf, doubled backslashes made single.
std::vector<std::string> library_folders(std::string_view vdf);
// 4 (equal) down to 1 (contained), or 0 for no match.
int score(std::string_view request, std::string_view name);

}  // namespace velora_lib::app_lookup
