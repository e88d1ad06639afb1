#include "velora_lib/dialogs.hpp"

#include <sys/stat.h>

#include "velora_tools/args.hpp"

namespace velora_lib::dialogs {

// The page names a folder in the listing's shown form; the dialog opens the folder it stands for.
std::optional<std::string> existing_folder(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  std::string folder = velora_tools::args::unescape_path(*path);
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return folder;
}

std::expected<std::vector<std::string>, std::string> run(const Request& request) {
  auto chosen = velora_platform::Shell::file_dialog(request);
  if (!chosen) return std::unexpected(chosen.error());
  std::vector<std::string> out;
  out.reserve(chosen->size());
  // What was chosen, as the listing names it: a folder named in an old code page stays reachable as
  // the working folder and through every tool.
  for (const auto& p : *chosen) out.push_back(velora_tools::args::shown_path(p));
  return out;
}

}  // namespace velora_lib::dialogs
