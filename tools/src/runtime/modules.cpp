#include "runtime/modules.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace velora_tools::modules {

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> folders() {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back(program.parent_path() / "modules");
#ifdef VELORA_DEV_MODULE_DIR
  // A program of the build tree (a suite, a benchmark, velora-tool) takes the build's modules.
  const std::string build = fs::path(VELORA_DEV_MODULE_DIR).parent_path().string() + "/";
  if (!ec && program.string().starts_with(build)) out.push_back(VELORA_DEV_MODULE_DIR);
#endif
  return out;
}

std::expected<void*, std::string> load(std::string_view file) {
  std::vector<std::string> tried;
  for (const auto& folder : folders()) {
    const fs::path path = folder / file;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      tried.push_back(path.string());
      continue;
    }
    // Every symbol bound now: a module that does not fit the program fails here, not midway.
    if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("модуль {} не загружен: {}", path.string(), why ? why : "неизвестная ошибка"));
  }
  return std::unexpected(fmt::format("нет модуля {} (искали: {})", file, fmt::join(tried, ", ")));
}

}  // namespace

std::expected<void*, std::string> entry(std::string_view file, const char* symbol) {
  static std::mutex mutex;
  static std::map<std::string, std::expected<void*, std::string>, std::less<>> loaded;
  std::lock_guard lock(mutex);
  auto it = loaded.find(file);
  if (it == loaded.end()) it = loaded.emplace(std::string(file), load(file)).first;
  if (!it->second) return std::unexpected(it->second.error());
  ::dlerror();
  void* address = ::dlsym(*it->second, symbol);
  if (!address) return std::unexpected(fmt::format("в модуле {} нет {}", file, symbol));
  return address;
}

}  // namespace velora_tools::modules
