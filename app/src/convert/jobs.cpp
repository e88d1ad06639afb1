// convert_file from its request to its answer: folder packing or expansion, limits and
// confirmation, one engine for the whole call, jobs run one after another, and every result moved
// from a hidden work folder to a free name, so nothing of the user's is ever written over.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "velora_base/disk_full.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/convert_file.hpp"
#include "velora_lib/programs.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_lib::convert_file {

namespace text = velora_base::text;

namespace {

constexpr std::size_t kMaxFiles = 500;
constexpr std::size_t kConfirmAbove = 20;
constexpr const char* kStopText = "Выполнение остановлено пользователем";

std::string as_text(const fs::path& p) { return velora_tools::args::shown_path(p.native()); }

bool located(std::string_view name) { return programs::locate(name).has_value(); }

bool hidden_or_system(const fs::path& p) {
  std::string name = text::lower(text::repair_utf8(p.filename().string()));
  return name.starts_with(".") || name == "thumbs.db" || name == "desktop.ini" || name.ends_with(".tmp");
}

// Whether "confirm_count" confirms a call of `count` files (-1 confirms any).
bool confirmed_by(const json& args, std::size_t count) {
  auto it = args.find("confirm_count");
  if (it == args.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == count;
  return it->get<std::int64_t>() == -1 || it->get<std::int64_t>() == static_cast<std::int64_t>(count);
}

}  // namespace

std::expected<std::vector<Placed>, std::string> run_job(Engine engine, const std::string& program,
                                                        const std::optional<std::string>& ffprobe, const Job& job,
                                                        const HeldFolder& folder, std::string_view target,
                                                        Action action, const Options& options,
                                                        const CancelGuardPtr& guard, std::vector<std::string>* notes) {
  // The work folder is made and reached through the held output folder: the engine is handed a
  // path through this process's descriptor, so a link put in the folder's place meanwhile changes
  // nothing of where it writes.
  // Entered in the ledger of writes in flight before it exists: a program killed during the job
  // leaves the folder to the next start's sweep, not to the person.
  const std::string work_name = ".velora-convert-" + uuid_hex();
  velora_tools::TemporaryRecord recorded;
  recorded.enter(folder.access() / work_name);
  auto work = make_held_subfolder(folder, work_name);
  if (!work) return std::unexpected(work.error());
  struct Cleanup {
    const HeldFolder& parent;
    const HeldFolder& sub;
    ~Cleanup() { remove_held_subfolder(parent, sub); }
  } cleanup{folder, *work};
  const fs::path access = work->access();
  auto produced = produce(engine, program, ffprobe, job.inputs, access, target, action, options, guard, notes);
  const bool said_full = !produced && velora_base::is_disk_full(std::string_view(produced.error()));
  if (!said_full && no_room_left(access)) {
    const std::string name = produced && !produced->empty() ? produced->front().filename().string()
                                                            : fmt::format("{}.{}", stem(job.inputs.front()), target);
    return std::unexpected(velora_base::disk_full_text(as_text(folder.shown() / name)));
  }
  // Messages name the user's folder, never the hidden work folder.
  if (!produced) return std::unexpected(unhide(produced.error(), access.string(), folder.shown().string()));

  // The last moment a stop keeps the results out of the user's folder.
  if (velora_tools::cancel::stopped(guard)) return std::unexpected(std::string(kStopText));
  const HeldFolder* destination = &folder;
  HeldFolder pages;
  if (produced->size() > 10) {
    std::string base = fmt::format("{} — {}", stem(job.inputs.front()), action == Action::Frames ? "кадры" : "страницы");
    auto exists = [&](const std::string& name) {
      struct stat st {};
      return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    std::string candidate = base;
    for (int n = 2; exists(candidate); ++n) {
      candidate = n <= 999 ? fmt::format("{} ({})", base, n) : fmt::format("{} ({})", base, uuid_hex());
      if (n > 999) break;
    }
    auto made = make_held_subfolder(folder, candidate);
    if (!made) return std::unexpected(made.error());
    pages = std::move(*made);
    destination = &pages;
  }
  std::vector<Placed> placed;
  for (const auto& file : *produced) {
    std::string s = stem(file);
    std::string ext = extension(file);
    if (ext.empty()) ext = std::string(target);
    fs::path natural = destination->shown() / fmt::format("{}.{}", s, ext);
    auto moved = move_to_free_at(*work, file.filename().string(), *destination, s, ext);
    if (!moved) return std::unexpected(moved.error());
    const fs::path free = *moved;
    Placed p{free, std::nullopt};
    if (free != natural) {
      p.note = fmt::format("Имя «{}» было занято — сохранено как «{}»", velora_tools::args::shown_path(natural.filename().native()),
                           velora_tools::args::shown_path(free.filename().native()));
    }
    placed.push_back(std::move(p));
  }
  return placed;
}

std::expected<Outcome, std::string> convert_file(const json& args, const CancelGuardPtr& guard) {
  auto request = read_request(args);
  if (!request) return std::unexpected(request.error());
  Request& r = *request;
  const std::string& format = r.format;

  std::error_code ec;
  if (r.inputs.size() == 1 && fs::is_directory(r.inputs.front(), ec) && (format == "7z" || format == "zip")) {
    return pack_folder(r.inputs.front(), format, r.output, guard);
  }

  std::vector<fs::path> list;
  std::optional<fs::path> first_folder;
  json skipped = json::array();
  auto everything = [](std::string_view) { return true; };
  for (const auto& input : r.inputs) {
    if (!fs::is_directory(input, ec)) {
      list.push_back(input);
      continue;
    }
    if (!first_folder) first_folder = input;
    std::vector<fs::path> entries;
    std::error_code lec;
    fs::directory_iterator it(input, lec);
    for (; !lec && it != fs::directory_iterator(); it.increment(lec)) {
      std::error_code e2;
      if (fs::is_regular_file(it->path(), e2) && !hidden_or_system(it->path())) entries.push_back(it->path());
    }
    if (lec) return std::unexpected(system_failure(fmt::format("Не открыть папку {}", as_text(input)), input, lec.value()));
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
      std::string ext = extension(e);
      if (ext == format && r.action == Action::Convert) continue;
      if (route(ext, format, r.action, everything).form == Routing::Form::Refuse) {
        skipped.push_back(json{{"path", as_text(e)}, {"reason", fmt::format("не переводится в .{}", format)}});
        continue;
      }
      list.push_back(e);
    }
  }

  if (list.empty()) {
    return std::unexpected(fmt::format("В {} нет файлов, которые переводятся в .{}",
                                       first_folder ? as_text(*first_folder) : std::string(), format));
  }
  if (list.size() > kMaxFiles) {
    return std::unexpected(
        fmt::format("Файлов {} — за один вызов не больше {}; раздели по папкам", list.size(), kMaxFiles));
  }
  if (list.size() > kConfirmAbove && r.action != Action::Merge) {
    if (!confirmed_by(args, list.size())) {
      std::string place = "списке";
      if (first_folder) {
        std::string name = velora_tools::args::shown_path(without_trailing_separators(*first_folder).filename().native());
        if (!name.empty()) place = fmt::format("«{}»", name);
      }
      return needs_confirmation_outcome(place, list.size(), format);
    }
  }

  const std::string first_ext = extension(list.front());
  if (first_ext == format && r.action == Action::Convert && !r.options.max_side) {
    return std::unexpected(fmt::format("Файл уже в формате .{} — переводить не во что", format));
  }
  Routing decided = route(first_ext, format, r.action, located);
  if (decided.form == Routing::Form::Refuse) return std::unexpected(decided.text);
  if (decided.form == Routing::Form::Install) return needs_program_outcome(decided.text, first_ext, format);
  const Engine engine = decided.engine;

  std::vector<fs::path> entries = {list.front()};
  for (std::size_t i = 1; i < list.size(); ++i) {
    std::string ext = extension(list[i]);
    Routing other = route(ext, format, r.action, located);
    if (other.form == Routing::Form::Install) return needs_program_outcome(other.text, ext, format);
    if (other.form == Routing::Form::Use && other.engine == engine) {
      entries.push_back(list[i]);
    } else {
      skipped.push_back(json{{"path", as_text(list[i])},
                             {"reason", fmt::format("другой формат — .{}; переведи отдельным вызовом", ext)}});
    }
  }

  auto program = programs::locate(binary(engine));
  if (!program) return std::unexpected(fmt::format("{} не нашёлся", title(engine)));
  auto ffprobe = programs::locate("ffprobe");

  // A long clip into WebM takes a long while: the person hears how long before it starts.
  if (engine == Engine::Ffmpeg && format == "webm" && r.action != Action::Frames && ffprobe && !confirmed_by(args, entries.size())) {
    double total = 0;
    for (const auto& e : entries) {
      auto source = HeldSources::hold({e});
      if (!source) return std::unexpected(source.error());
      auto report = probe_report(source->paths().front(), ffprobe, guard, false, true);
      if (!report) continue;
      if (auto d = media_info(*report).duration) total += *d;
    }
    if (total > kWebmAskAbove) {
      const auto minutes = [](double s) { return static_cast<long long>(std::ceil(s / 60)); };
      std::string message = fmt::format(
          "Перевод в WebM долгий: видео на {} мин, кодирование займёт до {} мин. Скажи человеку, сколько ждать, "
          "спроси через ask_user, делать ли, и после «да» вызови convert_file с теми же аргументами и confirm_count: "
          "{}.",
          minutes(total), minutes(webm_seconds(total)), entries.size());
      return Outcome{{}, json{{"done", false}, {"message", message}, {"needs_confirmation", json{{"count", entries.size()}}}}};
    }
  }

  std::vector<Job> jobs;
  if (r.action == Action::Merge) {
    jobs.push_back(Job{entries, r.output ? *r.output : parent_of(entries.front())});
  } else {
    for (const auto& e : entries) jobs.push_back(Job{{e}, r.output ? *r.output : parent_of(e)});
  }

  // Every output folder is held from here to the end of the call.
  std::map<fs::path, HeldFolder> held;
  for (const auto& job : jobs) {
    if (held.contains(job.folder)) continue;
    auto h = hold_folder(job.folder);
    if (!h) return std::unexpected(h.error());
    held.emplace(job.folder, std::move(*h));
  }

  const auto started = std::chrono::steady_clock::now();
  json failed = json::array();
  json notes = json::array();
  json files = json::array();
  std::vector<std::string> paths;
  std::vector<fs::path> placed_files;
  // A stop after some jobs takes back what they placed: new files under free names (and the folders
  // of pages made for them), so a stopped call leaves the folders as they were.
  const auto stopped = [&] {
    for (auto it = placed_files.rbegin(); it != placed_files.rend(); ++it) {
      if (auto file = velora_tools::workspace::hold(*it)) ::unlink(file->path().c_str());
      if (held.contains(it->parent_path())) continue;
      if (auto pages = velora_tools::workspace::hold(it->parent_path())) ::rmdir(pages->path().c_str());
    }
    return std::unexpected(std::string(kStopText));
  };
  for (const auto& job : jobs) {
    if (velora_tools::cancel::stopped(guard)) return stopped();
    // The job's sources are opened here, once, and every reading of them goes through that.
    std::vector<std::string> job_notes;
    auto sources = HeldSources::hold(job.inputs);
    auto placed = sources ? run_job(engine, *program, ffprobe, Job{sources->paths(), job.folder}, held.at(job.folder),
                                    format, r.action, r.options, guard, &job_notes)
                          : std::expected<std::vector<Placed>, std::string>(std::unexpect, sources.error());
    if (!placed && velora_tools::cancel::stopped(guard)) return stopped();
    if (!placed) {
      const std::string error = sources ? sources->shown(placed.error()) : placed.error();
      if (jobs.size() == 1) return std::unexpected(error);
      failed.push_back(json{{"error", error}, {"path", as_text(job.inputs.front())}});
      continue;
    }
    for (const auto& n : job_notes) notes.push_back(n);
    for (const auto& p : *placed) {
      if (p.note) notes.push_back(*p.note);
      files.push_back(result_object(p.path, sources->paths(), ffprobe, guard));
      paths.push_back(as_text(p.path));
      placed_files.push_back(p.path);
    }
  }
  if (files.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < failed.size() && i < 3; ++i) {
      if (i) joined += "; ";
      joined += failed[i]["error"].get<std::string>();
    }
    return std::unexpected(fmt::format("Ни один файл не перевёлся: {}", joined));
  }
  json data = json::object();
  data["action"] = std::string(action_name(r.action));
  data["count"] = files.size();
  data["done"] = true;
  data["engine"] = std::string(title(engine));
  if (!failed.empty()) data["failed"] = failed;
  data["files"] = files;
  data["format"] = format;
  if (!notes.empty()) data["notes"] = notes;
  data["paths"] = paths;
  data["program"] = text::repair_utf8(*program);
  if (!skipped.empty()) data["skipped"] = skipped;
  data["summary"] = summary_lines(files);
  data["seconds"] = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
  return Outcome{paths, data};
}

}  // namespace velora_lib::convert_file
