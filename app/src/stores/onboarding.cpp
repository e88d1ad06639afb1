#include "velora_lib/onboarding.hpp"

#include <system_error>

#include <fmt/format.h>

#include "stores/store_text.hpp"
#include "velora_tools/data_root.hpp"

namespace velora_lib::onboarding {

std::expected<StarterWorkspace, std::string> setup_starter_workspace() {
  auto home = velora_tools::home_dir();
  if (!home) return std::unexpected("Не удалось определить домашнюю папку пользователя");
  const auto folder = *home / "velora";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A file in the way must fail whatever the library makes of it: check what is there.
  if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
  if (ec) {
    return std::unexpected(fmt::format("Не удалось создать рабочую папку {}: {}", store_text::path_text(folder),
                                       store_text::os_error(ec)));
  }
  return StarterWorkspace{store_text::path_text(folder)};
}

}  // namespace velora_lib::onboarding
