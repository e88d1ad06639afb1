#include "velora_lib/dialogs.hpp"

#include <sys/stat.h>

#include "velora_base/text.hpp"

namespace velora_lib::dialogs {

std::optional<std::string> existing_folder(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return path;
}

std::expected<std::vector<std::string>, std::string> run(const Request& request) {
  auto chosen = velora_platform::Shell::file_dialog(request);
  if (!chosen) return std::unexpected(chosen.error());
  std::vector<std::string> out;
  out.reserve(chosen->size());
  for (const auto& p : *chosen) out.push_back(velora_base::text::repair_utf8(p));
  return out;
}

}  // namespace velora_lib::dialogs
