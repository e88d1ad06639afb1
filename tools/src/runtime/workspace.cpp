#include "velora_tools/workspace.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace velora_tools::workspace {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return p.string(); }

// The file system's real path (links followed, "." and ".." resolved); the error is the system's.
fs::path real_path(const fs::path& p, std::error_code& ec) {
  ec.clear();
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) {
    ec = std::error_code(errno, std::system_category());
    return {};
  }
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// A folder contains a path when its components are a leading part of the path's components.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator gives an empty last component
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

std::expected<fs::path, std::string> resolve_real_path(std::string_view text) {
  fs::path path{std::string(text)};
  if (!path.is_absolute()) return std::unexpected(fmt::format("Ожидался абсолютный путь, получен {}", text));
  std::vector<fs::path> tail;  // missing components, the one nearest the path's end first
  fs::path current = path;
  for (;;) {
    std::error_code ec;
    auto real = real_path(current, ec);
    if (!ec) {
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) real /= *it;
      return real;
    }
    // A trailing separator names the same folder; drop it first.
    if (current.has_relative_path() && current.filename().empty()) {
      current = current.parent_path();
      continue;
    }
    auto name = current.filename();
    if (name.empty() || name == "." || name == ".." || !current.has_relative_path()) {
      return std::unexpected(fmt::format("Не удалось разрешить путь {}", text));
    }
    tail.push_back(name);
    auto parent = current.parent_path();
    if (parent == current) return std::unexpected(fmt::format("Не удалось разрешить путь {}", text));
    current = parent;
  }
}

std::expected<std::vector<fs::path>, std::string> allowed_folders(std::string_view guard) {
  std::vector<fs::path> allowed;
  std::optional<std::string> problem;
  std::size_t start = 0;
  while (start <= guard.size()) {
    std::size_t end = guard.find('\n', start);
    if (end == std::string_view::npos) end = guard.size();
    std::string_view piece = guard.substr(start, end - start);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    start = end + 1;
    if (piece.empty()) continue;
    std::error_code ec;
    auto real = real_path(fs::path(std::string(piece)), ec);
    if (ec) {
      problem = fmt::format("{}: {}", piece, ec.message());
      continue;
    }
    if (real == real.root_path() || !real.has_relative_path()) {
      problem = fmt::format("{} ведёт в корень диска", piece);
      continue;
    }
    allowed.push_back(real);
  }
  if (allowed.empty()) {
    return std::unexpected(fmt::format("Рабочая папка недоступна: {}. Действие требует подтверждения пользователя.",
                                       problem ? *problem : std::string("корень не передан")));
  }
  return allowed;
}

std::expected<void, std::string> confine_path(std::string_view path, const std::vector<fs::path>& allowed) {
  auto real = resolve_real_path(path);
  if (!real) return std::unexpected(real.error());
  for (const auto& folder : allowed) {
    if (inside(*real, folder)) return {};
  }
  std::string folders;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i) folders += ", ";
    folders += path_text(allowed[i]);
  }
  return std::unexpected(fmt::format(
      "Путь {} указывает за пределы папок, где можно действовать без вопроса ({}; настоящий путь — {}). Действие "
      "требует подтверждения пользователя.",
      path, folders, path_text(*real)));
}

std::expected<void, std::string> confine_args_to_workspace(const nlohmann::json& args, std::string_view guard) {
  auto allowed = allowed_folders(guard);
  if (!allowed) return std::unexpected(allowed.error());
  if (!args.is_object()) return {};
  for (const char* key : {"path", "from", "to", "destination", "output", "cwd"}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    if (auto ok = confine_path(it->get_ref<const std::string&>(), *allowed); !ok) return ok;
  }
  for (const char* key : {"paths", "attachments"}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_array()) continue;
    for (const auto& element : *it) {
      if (!element.is_string()) continue;
      if (auto ok = confine_path(element.get_ref<const std::string&>(), *allowed); !ok) return ok;
    }
  }
  return {};
}

}  // namespace velora_tools::workspace
