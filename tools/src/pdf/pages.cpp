// pdf_pages: merge, extract, delete, split, rotate and page facts. The program checks the
// arguments, opens each source once (workspace::open_input, through the folders the guard holds) and
// makes the file each result goes to; a reader worker parses the sources and writes the results
// there (modules/pdf/pages.cpp and merge.cpp), under the limits of a sheet's reading, so a file that
// would take gigabytes or minutes to parse takes only the worker, and a stop ends it. The program
// then puts each result in place as every save does: the file it replaces backed up first, never a
// half-written file under its name.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "files/filetools_common.hpp"
#include "pdf/page_files.hpp"
#include "pdf/text_util.hpp"
#include "velora_base/disk_full.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/pdf.hpp"
#include "velora_tools/reader_worker.hpp"

namespace velora_tools::pdf_tools {

namespace {

using json = nlohmann::json;
using dispatch::PdfPagesOutcome;
namespace fs = std::filesystem;
namespace rw = reader_worker;
namespace fd = filetools_detail;

std::string shown(const fs::path& path) { return args::shown_path(path.native()); }

std::expected<fs::path, std::string> source_path(const json& args) {
  auto text = args::string_arg(args, "path");
  if (!text) return std::unexpected(text.error());
  return args::absolute(*text);
}

std::expected<fs::path, std::string> destination_arg(const json& args) {
  auto text = args::string_arg(args, "destination");
  if (!text) return std::unexpected(text.error());
  return args::absolute(*text);
}

// "destination" when it is a non-blank string, made absolute; nothing otherwise.
std::expected<std::optional<fs::path>, std::string> optional_destination(const json& args) {
  const auto it = args.find("destination");
  if (it == args.end() || !it->is_string() || trim(it->get_ref<const std::string&>()).empty()) {
    return std::optional<fs::path>();
  }
  auto p = args::absolute(it->get_ref<const std::string&>());
  if (!p) return std::unexpected(p.error());
  return std::optional<fs::path>(std::move(*p));
}

// A failure met while `path` was written, in the words every save gives: a full disk the one
// sentence naming it, the system's other refusals with the tool's lead-in, refusals and the backup
// store's texts as they are.
std::string unsaved(const fs::path& path, std::string why) {
  why = velora_base::write_failure(shown(path), std::move(why));
  if (why.find(" (os error ") == std::string::npos) return why;
  return fmt::format("PDF не сохранён: {}: {}", shown(path), why);
}

// The worker's part of an operation: its answer, or its error text (the worker's sentence naming
// the source when the source took it past a limit).
std::expected<dispatch::WorkOutput, std::string> in_worker(const json& asked, std::vector<int> fds, bool only_reads,
                                                           const std::string& source,
                                                           const cancel::CancelGuardPtr& guard) {
  return rw::work("pdf_pages", rw::WorkCall{asked, {}, std::move(fds), false, only_reads}, rw::kSheetTime, guard.get(),
                  {source});
}

// An unnamed file for the worker to write into, closed with this.
struct Scratch {
  std::expected<int, std::string> fd = fd::scratch_file();
  ~Scratch() {
    if (fd) ::close(*fd);
  }
};

// The writer of a result the worker writes straight into the temporary it is put in place from (a
// file open for reading and writing, as the worker reads back what it wrote).
fd::NamedWriter written_there(std::function<std::expected<void, std::string>(int out)> work) {
  return [work = std::move(work)](const fs::path& temporary) -> std::expected<void, std::string> {
    const int out = ::open(temporary.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (out < 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
    auto done = work(out);
    ::close(out);
    return done;
  };
}

// ---- merge ----

// The program checks the arguments, opens each source once to refuse at once what is not there or
// not a file, and hands the worker the temporary the result goes to before it is put in place.
std::expected<PdfPagesOutcome, std::string> merge(const json& args, const cancel::CancelGuardPtr& guard) {
  const auto it = args.find("paths");
  if (it == args.end() || !it->is_array() || it->size() < 2) {
    return std::unexpected(std::string("merge: нужен массив paths минимум из двух PDF в нужном порядке"));
  }
  std::vector<fs::path> sources;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::unexpected(std::string("paths — строки путей"));
    auto p = args::absolute(item.get_ref<const std::string&>());
    if (!p) return std::unexpected(p.error());
    sources.push_back(std::move(*p));
  }
  auto destination = destination_arg(args);
  if (!destination) return std::unexpected(destination.error());
  for (const auto& source : sources) {
    if (auto opened = open_pdf(source); !opened) return std::unexpected(opened.error());
  }
  if (auto made = args::ensure_parent(*destination); !made) return std::unexpected(made.error());

  MergeFacts facts;
  const std::string named = shown(*destination);
  const auto merge_there = [&](int out) -> std::expected<void, std::string> {
    auto merged = merge_into(sources, out, named, guard.get());
    if (!merged) return std::unexpected(merged.error());
    facts = std::move(*merged);
    return {};
  };
  auto backup = fd::replace_file_named(*destination, "pdf_pages", written_there(merge_there), std::nullopt, guard);
  if (!backup) return std::unexpected(backup.error());
  json listed = json::array();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    listed.push_back(json{{"path", shown(sources[i])},
                          {"pages", i < facts.source_pages.size() ? facts.source_pages[i] : 0u}});
  }
  PdfPagesOutcome out;
  out.result = json{{"operation", "merge"}, {"sources", std::move(listed)}, {"pages", facts.pages}};
  out.written.push_back(named);
  out.backup_id = std::move(*backup);
  return out;
}

// ---- one source ----

// Copies `length` bytes of what the worker wrote, from `at`, to where a descriptor stands.
using PartBytes = std::function<std::expected<void, std::string>(std::uint64_t at, std::uint64_t length, int to)>;

// The parts' bytes where the worker left them: those that came in its answer (`body`) first, then
// those it wrote into the scratch file (`scratch`, -1 when there is none).
PartBytes part_bytes(const std::string& body, int scratch) {
  return [&body, scratch](std::uint64_t at, std::uint64_t length, int to) -> std::expected<void, std::string> {
    if (at < body.size() || scratch < 0) {
      if (at > body.size() || length > body.size() - at) return std::unexpected(std::string("внутренняя ошибка"));
      return fd::write_all(to, std::string_view(body).substr(at, length));
    }
    return fd::copy_fd_range(scratch, at - body.size(), length, to);
  };
}

// The parts of a split, written one after another by the worker, put into their folder in order.
std::expected<PdfPagesOutcome, std::string> place_parts(const json& answer, const fs::path& source,
                                                        const fs::path& folder, const PartBytes& bytes,
                                                        const cancel::CancelGuardPtr& guard) {
  // Made through the folder held since the guard's check, as every save is: a folder on the way
  // swapped for a link in between is not followed.
  const fs::path first = named_beside(folder, source, "стр1");
  if (auto made = args::ensure_parent(first); !made) return std::unexpected(made.error());
  // Every part goes into the one folder: it is held and swept once, not once per part.
  auto into = fd::FolderWrites::open(first);
  if (!into) return std::unexpected(into.error());
  PdfPagesOutcome out;
  std::uint64_t at = 0;
  // A stop part-way takes back the parts already put: a stopped split leaves the folder as it was.
  const auto stopped = [&] {
    into->take_back();
    return std::unexpected(std::string(cancel::kStoppedText));
  };
  for (const auto& part : answer.value("parts", json::array())) {
    if (cancel::stopped(guard)) return stopped();
    const fs::path target = named_beside(folder, source, part.value("label", ""));
    const std::uint64_t length = part.value("length", std::uint64_t{0});
    auto saved = into->put(target, "pdf_pages", [&](int to) { return bytes(at, length, to); });
    if (!saved && saved.error() == cancel::kStoppedText) return stopped();
    if (!saved) return std::unexpected(unsaved(target, std::move(saved.error())));
    out.written.push_back(shown(target));
    at += length;
  }
  // A part the worker could not write ends the call; the parts before it stand written.
  if (const auto failed = answer.find("error"); failed != answer.end()) {
    return std::unexpected(unsaved(named_beside(folder, source, answer.value("failed", "")), failed->get<std::string>()));
  }
  out.result = json{{"operation", "split"}, {"source_pages", answer.value("source_pages", 0u)}, {"files", out.written.size()}};
  return out;
}

// A split's parts come back in the worker's answer while they are few, so no file is made for them;
// past that the worker writes the rest into a scratch file, asked again from the first part that did
// not fit. Either way the folder and the parts are made only once the worker has written them, so a
// refusal leaves nothing behind.
std::expected<PdfPagesOutcome, std::string> split(const json& asked, const workspace::InputFile& file,
                                                  const fs::path& source, const fs::path& folder,
                                                  const cancel::CancelGuardPtr& guard) {
  const std::string named = shown(source);
  auto answered = in_worker(asked, {file.fd()}, false, named, guard);
  if (!answered) return std::unexpected(unsaved(folder, std::move(answered.error())));
  if (!answered->answer.value("spill", false)) {
    return place_parts(answered->answer, source, folder, part_bytes(answered->body, -1), guard);
  }
  Scratch scratch;
  if (!scratch.fd) return std::unexpected(unsaved(folder, std::move(scratch.fd.error())));
  json rest = asked;
  rest["from_part"] = answered->answer.value("next", std::size_t{0});
  auto written = in_worker(rest, {file.fd(), *scratch.fd}, false, named, guard);
  if (!written) return std::unexpected(unsaved(folder, std::move(written.error())));
  // The parts of the first answer, then those of the file.
  json parts = answered->answer.value("parts", json::array());
  for (auto& part : written->answer["parts"]) parts.push_back(std::move(part));
  written->answer["parts"] = std::move(parts);
  return place_parts(written->answer, source, folder, part_bytes(answered->body, *scratch.fd), guard);
}

std::expected<PdfPagesOutcome, std::string> on_source(const std::string& operation, const json& args,
                                                      const cancel::CancelGuardPtr& guard) {
  auto path = source_path(args);
  if (!path) return std::unexpected(path.error());
  json angle;
  if (operation == "rotate") {
    const auto it = args.find("angle");
    if (it == args.end() || !(it->is_number_integer() || it->is_number_unsigned())) {
      return std::unexpected(std::string("rotate: нужен angle 90, 180 или 270"));
    }
    const bool known = it->is_number_unsigned()
                           ? (it->get<std::uint64_t>() == 90 || it->get<std::uint64_t>() == 180 ||
                              it->get<std::uint64_t>() == 270)
                           : (it->get<std::int64_t>() == 90 || it->get<std::int64_t>() == 180 ||
                              it->get<std::int64_t>() == 270 || it->get<std::int64_t>() == -90);
    if (!known) return std::unexpected(std::string("rotate: angle — 90, 180 или 270"));
    angle = *it;
  }
  auto file = open_pdf(*path);
  if (!file) return std::unexpected(file.error());
  const std::string source = shown(*path);
  json asked = {{"operation", operation}, {"args", args}, {"shown", source}};
  PdfPagesOutcome out;

  if (operation == "info") {
    // Nothing is written: a worker ended from outside under it is followed by one more try.
    auto facts = in_worker(asked, {file->fd()}, true, source, guard);
    if (!facts) return std::unexpected(std::move(facts.error()));
    out.result = std::move(facts->answer);
    out.result["operation"] = "info";
    out.result["path"] = source;
    return out;
  }

  auto destination = optional_destination(args);
  if (!destination) return std::unexpected(destination.error());
  if (operation == "split") {
    const fs::path folder = destination->value_or(folder_of(*path));
    asked["folder"] = shown(folder);
    return split(asked, *file, *path, folder, guard);
  }
  const fs::path target =
      destination->value_or(operation == "rotate"    ? *path
                            : operation == "extract" ? named_beside(folder_of(*path), *path, "выбранные")
                                                     : named_beside(folder_of(*path), *path, "без_страниц"));
  asked["target"] = shown(target);
  json answer;
  const auto write = [&](int out) -> std::expected<void, std::string> {
    auto worked = in_worker(asked, {file->fd(), out}, false, source, guard);
    if (!worked) return std::unexpected(std::move(worked.error()));
    answer = std::move(worked->answer);
    return {};
  };
  std::error_code ec;
  std::expected<std::optional<std::string>, std::string> backup;
  if (fs::is_directory(target.parent_path(), ec)) {
    // Written straight into the temporary it is put in place from. The replaced file's permission
    // bits carry over, private ones included.
    backup = fd::replace_file_named(target, "pdf_pages", written_there(write), std::nullopt, guard);
  } else {
    // Written aside first: the folders on the way are made only once the worker has written what
    // goes there, so a refusal leaves no folder behind.
    Scratch scratch;
    if (!scratch.fd) return std::unexpected(unsaved(target, std::move(scratch.fd.error())));
    if (auto written = write(*scratch.fd); !written) return std::unexpected(unsaved(target, std::move(written.error())));
    if (auto made = args::ensure_parent(target); !made) return std::unexpected(made.error());
    const auto length = static_cast<std::uint64_t>(std::max<off_t>(::lseek(*scratch.fd, 0, SEEK_END), 0));
    backup = fd::replace_file(
        target, "pdf_pages", [&](int out) { return fd::copy_fd_range(*scratch.fd, 0, length, out); }, std::nullopt,
        guard);
  }
  if (!backup) return std::unexpected(unsaved(target, std::move(backup.error())));
  if (operation == "rotate") {
    out.result = json{{"operation", "rotate"}, {"angle", angle}, {"pages", answer.value("pages", json::array())}};
  } else {
    out.result = std::move(answer);
    out.result["operation"] = operation;
  }
  out.written.push_back(shown(target));
  out.backup_id = std::move(*backup);
  return out;
}

}  // namespace

std::expected<workspace::InputFile, std::string> open_pdf(const fs::path& path) {
  auto file = workspace::open_input(path);
  if (file) return std::move(*file);
  if (auto text = workspace::reader_failure_text(file.error(), shown(path))) return std::unexpected(std::move(*text));
  if (file.error().error == ENOENT || file.error().error == EISDIR || file.error().error == ENOTDIR)
    return std::unexpected(fmt::format("Файл не найден: {}", shown(path)));
  return std::unexpected(fmt::format("PDF не открыт: {}: {}", shown(path), std::strerror(file.error().error)));
}

std::expected<PdfPagesOutcome, std::string> pdf_pages(const json& args, const cancel::CancelGuardPtr& guard) {
  auto operation = args::string_arg(args, "operation");
  if (!operation) return std::unexpected(operation.error());
  if (*operation == "merge") return merge(args, guard);
  if (*operation == "extract" || *operation == "delete" || *operation == "split" || *operation == "rotate" ||
      *operation == "info") {
    return on_source(*operation, args, guard);
  }
  return std::unexpected(
      fmt::format("Операция «{}» неизвестна: merge, extract, delete, split, rotate, info", *operation));
}

}  // namespace velora_tools::pdf_tools
