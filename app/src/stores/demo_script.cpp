#include "velora_lib/demo_script.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "stores/store_files.hpp"
#include "stores/store_text.hpp"

namespace velora_lib::demo_script {

namespace {

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto bytes = store_files::read_regular(path);
  const std::string shown = store_text::path_text(path);
  if (!bytes) return std::unexpected(fmt::format("Не удалось прочитать {}: {}", shown, store_text::os_error(bytes.error())));
  if (!store_text::valid_utf8(*bytes)) {
    return std::unexpected(fmt::format("Не удалось прочитать {}: {}", shown, store_text::kNotUtf8));
  }
  return std::move(*bytes);
}

std::expected<DemoScriptFile, std::string> parse_file(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected("expected an object with the key \"items\"");
  auto it = doc.find("items");
  if (it == doc.end()) return std::unexpected("missing field `items`");
  if (!it->is_array()) return std::unexpected("`items` is not a list of texts");
  DemoScriptFile file;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::unexpected("an item of `items` is not a text");
    file.items.push_back(item.get<std::string>());
  }
  return file;
}

}  // namespace

std::expected<std::optional<DemoScript>, std::string> demo_script_read() {
  const char* env = std::getenv("VELORA_DEMO_SCRIPT_PATH");
  if (!env) return std::optional<DemoScript>{};
  const std::filesystem::path path = env;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const auto task = path / "00_TASK.txt";
    auto text = read_text(task);
    if (!text) return std::unexpected(text.error());
    const auto trimmed = store_text::trim(*text);
    if (trimmed.empty()) return std::unexpected(fmt::format("{} пустой", store_text::path_text(task)));
    return std::optional<DemoScript>(DemoScript{{std::string(trimmed)}});
  }
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  auto file = parse_file(*text);
  if (!file) return std::unexpected(fmt::format("Плохой JSON в {}: {}", store_text::path_text(path), file.error()));
  DemoScript script;
  for (const auto& item : file->items) {
    const auto trimmed = store_text::trim(item);
    if (!trimmed.empty()) script.items.emplace_back(trimmed);
  }
  if (script.items.empty()) return std::unexpected(fmt::format("В {} пустой список items", store_text::path_text(path)));
  return std::optional<DemoScript>(std::move(script));
}

}  // namespace velora_lib::demo_script
