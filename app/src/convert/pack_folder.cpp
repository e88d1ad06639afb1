// A whole folder into one 7z archive: with 7-Zip when it is installed, else with libarchive's
// bsdtar, which writes 7z too. The archive is made in a work folder and moved to a free name.

#include <fmt/format.h>

#include "velora_base/text.hpp"
#include "velora_lib/convert_file.hpp"
#include "velora_lib/programs.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::convert_file {

namespace text = velora_base::text;

namespace {

std::size_t files_inside(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (fs::symlink_status(it->path(), e2).type() == fs::file_type::regular) ++count;
  }
  return count;
}

}  // namespace

std::expected<Outcome, std::string> pack_folder(const fs::path& folder, std::string_view format,
                                                const std::optional<fs::path>& output, const CancelGuardPtr& guard) {
  if (format == "zip") return std::unexpected(std::string("ZIP собирает create_archive"));
  if (format != "7z") {
    return std::unexpected(fmt::format(
        "Папку целиком умею только в 7z; файлы в ней переведу по одному, если назвать format их результата (сейчас — "
        "{})",
        format));
  }
  Engine engine;
  if (programs::locate(binary(Engine::SevenZip))) engine = Engine::SevenZip;
  else if (programs::locate(binary(Engine::Tar))) engine = Engine::Tar;
  else return needs_program_outcome("7zip", "", format);
  auto program = programs::locate(binary(engine));
  if (!program) return std::unexpected(fmt::format("{} не нашёлся", title(engine)));

  const fs::path clean = without_trailing_separators(folder);
  const fs::path destination = output ? *output : parent_of(clean);
  auto held = hold_folder_as_is(destination);
  if (!held) {
    return std::unexpected(system_failure(fmt::format("Не открыть папку {}", velora_tools::args::shown_path(destination.native())),
                                          destination, held.error().value()));
  }
  std::string name = clean.filename().string();
  if (name.empty()) name = "архив";

  // Counted before anything of ours is written: the destination may lie inside the folder itself,
  // and then neither the work folder nor the finished archive is one of its files.
  const std::size_t inside = files_inside(clean);
  const std::string work_folder = ".velora-convert-" + uuid_hex();
  velora_tools::TemporaryRecord recorded;
  recorded.enter(held->access() / work_folder);
  auto work = make_held_subfolder(*held, work_folder);
  if (!work) return std::unexpected(work.error());
  struct Cleanup {
    const HeldFolder& parent;
    const HeldFolder& sub;
    ~Cleanup() { remove_held_subfolder(parent, sub); }
  } cleanup{*held, *work};
  const std::string archive_name = fmt::format("{}.{}", name, format);
  const fs::path archive = work->access() / archive_name;

  std::vector<std::string> args;
  // The work folder (with the archive being written) is left out by its unique name, for the case
  // where it stands inside the folder being packed.
  const std::string work_name = work->shown().filename().string();
  if (engine == Engine::SevenZip) {
    args = {"a", "-t7z", "-mx=5", "-bb0", "-bd", "-xr!" + work_name, archive.string(), clean.string()};
  } else {
    // "--" keeps a folder whose name begins with "-" from being read as an option.
    args = {"--format", "7zip", "--exclude", work_name, "-cf", archive.string(), "-C", parent_of(clean).string(),
            "--", clean.filename().string()};
  }
  auto run = programs::run_with_env(*program, args, {}, std::chrono::seconds(1800), guard, [] { return true; },
                                    programs::Memory::Engine);
  if (!run) return std::unexpected(run.error());
  const bool ok_code = run->code == 0 || (engine == Engine::SevenZip && run->code == 1);
  std::error_code ec;
  if (!ok_code || !fs::is_regular_file(archive, ec)) {
    // The packer's own lines go to the log; the person is told which folder did not pack.
    velora_tools::trace::note("convert", unhide(fmt::format("{} не собрал архив: {}", title(engine), run->tail(4000)),
                                                work->access().string(), destination.string()));
    return std::unexpected(fmt::format("{} не собрал архив из «{}»", title(engine), velora_tools::args::shown_path(clean.native())));
  }
  // The last moment a stop keeps the archive out of the user's folder.
  if (velora_tools::cancel::stopped(guard)) return std::unexpected(std::string("Выполнение остановлено пользователем"));
  auto moved = move_to_free_as_is(*work, archive_name, *held, name, format);
  if (!moved) {
    const fs::path& target = moved.error().target;
    return std::unexpected(system_failure(fmt::format("Не удалось положить {} на место", velora_tools::args::shown_path(target.native())),
                                          target, moved.error().error.value()));
  }
  const fs::path final_path = *moved;
  std::uint64_t size = 0;
  if (auto n = fs::file_size(final_path, ec); !ec) size = n;
  const std::string path_text = velora_tools::args::shown_path(final_path.native());
  const std::string file_name = velora_tools::args::shown_path(final_path.filename().native());
  json file = json::object();
  file["path"] = path_text;
  file["name"] = file_name;
  file["size"] = size;
  file["size_text"] = size_text(size);
  file["from"] = velora_tools::args::shown_path(name);
  file["files_inside"] = inside;
  json data = json::object();
  data["action"] = "pack";
  data["count"] = 1;
  data["done"] = true;
  data["engine"] = std::string(title(engine));
  data["files"] = json::array({file});
  data["format"] = std::string(format);
  data["paths"] = json::array({path_text});
  data["program"] = text::repair_utf8(*program);
  data["summary"] = json::array(
      {fmt::format("папка {} ({} {}) → {} ({})", velora_tools::args::shown_path(name), inside, files_word(inside), file_name, size_text(size))});
  return Outcome{{path_text}, data};
}

}  // namespace velora_lib::convert_file
