// create_archive: files and folders into a new ZIP. Only regular files become entries; folders
// are walked without following links below them.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "files/filetools_common.hpp"
#include "velora_tools/archives.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/zip_package.hpp"

namespace velora_tools::filesystem {

namespace fs = std::filesystem;
namespace fd = velora_tools::filetools_detail;
using nlohmann::json;

namespace {

std::string slashes(std::string name) {
  for (auto& c : name)
    if (c == '\\') c = '/';
  return name;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::expected<dispatch::FileChange, std::string> create_archive(const json& args, const cancel::CancelGuardPtr& guard) {
  auto dest_text = args::string_arg(args, "destination");
  if (!dest_text) return std::unexpected(dest_text.error());
  auto destination = args::absolute(*dest_text);
  if (!destination) return std::unexpected(destination.error());
  const auto paths = args.find("paths");
  if (paths == args.end() || !paths->is_array()) return std::unexpected(std::string("Нужен массив paths"));
  if (auto made = args::ensure_parent(*destination); !made) return std::unexpected(made.error());

  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The archive is built beside the destination, which stays in place until the new one is whole;
  // neither may become its own entry when it lies inside a source folder.
  struct stat dest_stat {};
  const bool have_dest = ::stat(destination->c_str(), &dest_stat) == 0;
  const auto build = [&](const fs::path& temp) -> std::expected<void, std::string> {
    auto writer = zip::Writer::create(temp, guard);
    if (!writer) return std::unexpected(writer.error());
    struct stat temp_stat {};
    const bool have_temp = ::stat(temp.c_str(), &temp_stat) == 0;
    // Told by the file the writer opened, so no file is looked up twice.
    const zip::Writer::LeaveOut is_output = [&](const struct stat& file) {
      return (have_dest && same_file(file, dest_stat)) || (have_temp && same_file(file, temp_stat));
    };
    for (const auto& element : *paths) {
      if (!element.is_string()) return std::unexpected(std::string("paths должен содержать строки"));
      auto source = args::absolute(element.get<std::string>());
      if (!source) return std::unexpected(source.error());
      std::error_code ec;
      if (fs::is_regular_file(*source, ec)) {
        const std::string name = source->filename().native();
        if (name.empty() || !fd::is_valid_utf8(name)) return std::unexpected(std::string("Некорректное имя файла"));
        if (auto added = writer->add_file(slashes(name), *source, now); !added) return std::unexpected(added.error());
      } else if (fs::is_directory(*source, ec)) {
        const fs::path base = source->has_relative_path() ? source->parent_path() : *source;
        fs::recursive_directory_iterator it(*source, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
          // A walk of a large tree takes a while before any data is read.
          if (guard && guard->is_cancelled()) return std::unexpected(std::string(cancel::kStoppedText));
          std::error_code type_ec;
          if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
          // An entry's name inside the archive is text, never the answers' escaped form.
          const std::string name = slashes(fd::utf8_lossy(it->path().lexically_relative(base).native()));
          if (auto added = writer->add_file(name, it->path(), now, is_output); !added)
            return std::unexpected(added.error());
        }
      } else {
        return std::unexpected("Источник не найден: " + fd::path_text(*source));
      }
    }
    return writer->finish();
  };
  auto backup_id = fd::replace_file_named(*destination, "create_archive", build, std::nullopt, guard);
  if (!backup_id) return std::unexpected(backup_id.error());
  return dispatch::FileChange{fd::path_text(*destination), *backup_id, nullptr};
}

}  // namespace velora_tools::filesystem
