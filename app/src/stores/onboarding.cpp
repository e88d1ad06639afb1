#include "velora_lib/onboarding.hpp"

#include <system_error>

#include <fmt/format.h>

#include "stores/store_text.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/data_root.hpp"

namespace velora_lib::onboarding {

std::expected<StarterWorkspace, std::string> setup_starter_workspace() {
  auto home = velora_tools::home_dir();
  if (!home) return std::unexpected("Не удалось определить домашнюю папку пользователя");
  const auto folder = *home / "velora";
  // In the shown form: the page makes the folder a chat's working folder, and the guard line of a
  // home named outside UTF-8, or literally with a byte's escape in it, must hold this very folder.
  const std::string shown = velora_tools::args::shown_path(folder.native());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A file in the way must fail whatever the library makes of it: check what is there.
  if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
  if (ec) {
    return std::unexpected(fmt::format("Не удалось создать рабочую папку {}: {}", shown, store_text::os_error(ec)));
  }
  return StarterWorkspace{shown};
}

}  // namespace velora_lib::onboarding
