// The engine step of one conversion job: names the output, builds the engine's command line, runs
// it under the engine's time limit and returns the files it left in the work folder.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "velora_base/disk_full.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/convert_file.hpp"
#include "velora_lib/programs.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/zip_package.hpp"
#include "velora_tools/args.hpp"

namespace velora_lib::convert_file {

namespace text = velora_base::text;

namespace {

// An engine's file, written in a private temporary folder, taken into the work folder beside the
// user's: by a rename, or across file systems by a copy, whose failure (a full disk) must not pass
// for a result, nor leave a part of one.
std::expected<void, std::string> take_into_work(const fs::path& written, const fs::path& out) {
  std::error_code ec;
  fs::rename(written, out, ec);
  if (!ec) return {};
  auto copied = copy_bytes(written, out);
  if (copied) return {};
  std::error_code ignored;
  fs::remove(out, ignored);
  return std::unexpected(
      system_failure(fmt::format("Не удалось положить {} на место", velora_tools::args::shown_path(out.native())), out, copied.error()));
}

}  // namespace
using std::chrono::duration;

namespace {

std::string one_file_missing(Engine engine) {
  return fmt::format("{} отработала, но файла результата нет", title(engine));
}

std::expected<std::vector<fs::path>, std::string> one_file(Engine engine, const fs::path& out) {
  std::error_code ec;
  if (!fs::is_regular_file(out, ec)) return std::unexpected(one_file_missing(engine));
  return std::vector<fs::path>{out};
}

std::optional<MediaInfo> probe(const std::optional<std::string>& ffprobe, const fs::path& input,
                               const CancelGuardPtr& guard) {
  auto report = probe_report(input, ffprobe, guard, true, true);
  if (!report) return std::nullopt;
  return media_info(*report);
}

// The facts of a source, read before its run, or beside it on a thread of their own when the
// run's arguments do not depend on them. Reading them may first load libav into the process
// (the conversion runner loads it at its first use), which takes longer than converting a short
// clip; beside the run that costs nothing the call waits for.
class SourceFacts {
 public:
  SourceFacts(const std::optional<std::string>& ffprobe, const fs::path& input, const CancelGuardPtr& guard,
              bool before_run) {
    if (!before_run) {
      try {
        reader_ = std::thread([this, ffprobe, input, guard] {
          std::optional<MediaInfo> media;
          try {
            media = probe(ffprobe, input, guard);
          } catch (const std::exception&) {
          }
          std::lock_guard lock(mutex_);
          media_ = std::move(media);
          read_ = true;
        });
        return;
      } catch (const std::system_error&) {
        // No thread to be had: read them first, as before a run that needs them.
      }
    }
    media_ = probe(ffprobe, input, guard);
    read_ = true;
  }
  SourceFacts(const SourceFacts&) = delete;
  SourceFacts& operator=(const SourceFacts&) = delete;
  ~SourceFacts() {
    if (reader_.joinable()) reader_.join();
  }

  // The facts, once read; none while they are still being read.
  std::optional<std::optional<MediaInfo>> if_read() const {
    std::lock_guard lock(mutex_);
    if (!read_) return std::nullopt;
    return media_;
  }

 private:
  mutable std::mutex mutex_;
  bool read_ = false;
  std::optional<MediaInfo> media_;
  std::thread reader_;
};

// The longest limit any source's facts give a run (see run_limit).
constexpr double kLongestRunLimit = 6.0 * 3600;

// An ffmpeg run's time limit from its source's facts.
double run_limit(const std::optional<MediaInfo>& media, std::string_view target, Action action) {
  double limit = ffmpeg_limit_seconds(media ? media->duration : std::nullopt);
  // VP9 runs slower than the clip plays: its limit follows the clip's length past the hour.
  if (target == "webm" && action != Action::Frames && media && media->duration)
    limit = std::max(limit, std::min(*media->duration * kWebmRate + 120, kLongestRunLimit));
  return limit;
}

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The temporary folder (TMPDIR) of the engines this thread runs for its job: inside the job's work
// folder, so that what an engine unpacks or spills there (a book's whole content, a picture's pixel
// cache, a browser's profile) is measured with its output and goes with the work folder however
// the job ends, instead of staying in the system's temporary folder outside every budget.
thread_local std::optional<fs::path> engine_temp;
// Set on a thread that makes a job's pieces ahead of their use: once it holds, nothing made is
// wanted any more, and an engine still running for it is stopped.
thread_local const std::atomic<bool>* engine_abandoned = nullptr;

std::vector<std::pair<std::string, std::string>> temp_env() {
  if (!engine_temp) return {};
  return {{"TMPDIR", engine_temp->string()}};
}

// A private folder, removed when this goes. In the job's work folder (`base`), what an engine
// leaves there goes with it, and a killed job's with the next start's sweep of it; engines reach it
// through this process's descriptor of it, so its path holds nothing of the person's folder names
// (a "%" that ImageMagick and ffmpeg would read as a pattern). In the system's temporary folder (no
// `base`: a browser's profile and Pandoc's scratch, which must not take room from the result) it
// is entered in the ledger of writes in flight for that sweep.
struct TempFolder {
  fs::path path;          // as engines are given it
  fs::path place;         // where it is
  std::error_code error;  // why it could not be made
  explicit TempFolder(const std::string& prefix) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    path = place = dir / ("velora-" + prefix + uuid_hex());
    recorded_.enter(place);
    if (::mkdir(place.c_str(), 0777) != 0) error = std::error_code(errno, std::system_category());
  }
  TempFolder(const std::string& prefix, const fs::path& base) : path(base / (prefix + uuid_hex())), place(path) {
    if (::mkdir(place.c_str(), 0777) != 0) {
      error = std::error_code(errno, std::system_category());
      return;
    }
    fd_ = ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
      error = std::error_code(errno, std::system_category());
      return;
    }
    path = fmt::format("/proc/{}/fd/{}", ::getpid(), fd_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    fs::remove_all(place, ec);
  }
  std::string failure() const {
    const fs::path parent = place.parent_path();
    return system_failure(fmt::format("Не удалось создать временную папку в {}", velora_tools::args::shown_path(parent.native())),
                          parent, error.value());
  }

 private:
  int fd_ = -1;
  velora_tools::TemporaryRecord recorded_;
};

// ImageMagick reads more than a file name in its arguments: "[0]" picks frames, "*?[]{}" are
// expanded as patterns, "name:" in front chooses a coder, and a file's content may choose another
// coder than its name (a vector drawing that pulls in other pictures from the disk). So every
// picture is handed over under a neutral name in a private folder (a link to it, else a copy), with
// its coder named in front; the output is written the same way and moved into place.
std::string magick_coder(std::string_view ext) {
  static const std::vector<std::pair<std::string_view, std::string_view>> coders = {
      {"jpg", "JPEG"}, {"jpeg", "JPEG"}, {"tif", "TIFF"}, {"tiff", "TIFF"}, {"heif", "HEIC"}};
  for (const auto& [from, to] : coders)
    if (ext == from) return std::string(to);
  std::string upper;
  for (char c : ext) {
    if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) return {};
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return upper;
}

std::string with_coder(std::string_view ext, const std::string& path) {
  std::string coder = magick_coder(ext);
  return coder.empty() ? path : coder + ":" + path;
}

// The folder lies in the job's work folder.
struct NeutralPictures {
  NeutralPictures() = default;
  explicit NeutralPictures(const fs::path& work) { folder.emplace("pictures-", work); }
  std::optional<TempFolder> folder;
  std::vector<fs::path> inputs;            // the neutral names, in the order of the originals
  std::vector<std::string> coders;         // each input's coder, "" when none is known
};

std::expected<void, std::string> make_neutral(NeutralPictures& n, const std::vector<fs::path>& inputs) {
  if (n.folder->error) return std::unexpected(n.folder->failure());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string ext = extension(inputs[i]);
    const std::string coder = magick_coder(ext);
    const fs::path neutral = n.folder->path / (coder.empty() ? fmt::format("input-{}", i)
                                                             : fmt::format("input-{}.{}", i, text::lower(coder)));
    // On another volume a link by name, to the source as it was opened: nothing is copied onto
    // the volume of the results.
    if (::linkat(AT_FDCWD, inputs[i].c_str(), AT_FDCWD, neutral.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
        ::symlink(inputs[i].c_str(), neutral.c_str()) != 0) {
      const int err = errno;
      return std::unexpected(
          system_failure(fmt::format("Не прочитать {}", velora_tools::args::shown_path(inputs[i].native())), inputs[i], err));
    }
    n.inputs.push_back(neutral);
    n.coders.push_back(coder);
  }
  return {};
}

// magick_args over the neutral names, each input and the output with its coder in front.
std::vector<std::string> neutral_magick_args(const NeutralPictures& n, const fs::path& output,
                                             std::string_view target, const Options& o, bool first_frames) {
  auto args = magick_args(n.inputs, output, target, o);
  for (std::size_t i = 0; i < n.inputs.size(); ++i) {
    std::string one = first_frames ? args[i] : n.inputs[i].string();
    if (!n.coders[i].empty()) one = n.coders[i] + ":" + one;
    args[i] = one;
  }
  args.back() = with_coder(extension(output), output.string());
  return args;
}

// A message of ImageMagick with the neutral names turned back into the user's.
std::string shown_names(std::string message, const NeutralPictures& n, const std::vector<fs::path>& inputs,
                        const fs::path& written, const fs::path& out) {
  message = unhide(std::move(message), written.string(), out.string());
  for (std::size_t i = 0; i < n.inputs.size(); ++i)
    message = unhide(std::move(message), n.inputs[i].string(), inputs[i].string());
  return unhide(std::move(message), n.folder->path.string(), out.parent_path().string());
}

// What the folders hold, in bytes (links not followed).
std::uint64_t bytes_in(const std::vector<fs::path>& folders) {
  std::uint64_t total = 0;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->symlink_status(e2).type() == fs::file_type::regular) total += it->file_size(e2);
    }
  }
  return total;
}

std::optional<std::uint64_t> budget_override;
std::mutex budget_mutex;

// An engine under the call's limits, with what it writes measured while it runs: a small file can
// be made to write without end (a picture shown for hours, frame by frame; silence stretched over a
// day; pages of two hundred inches a side), so a run whose output grows past the budget is stopped
// and its output goes with the work folder.
// The run's time limit is known before it starts, or comes from the facts read beside it: until
// they are read the run is held to the longest limit any facts give, and to its own from then on.
std::expected<void, std::string> run_watched(Engine engine, const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::function<std::optional<double>()>& limit,
                                             const CancelGuardPtr& guard, const fs::path& input,
                                             const std::vector<fs::path>& folders) {
  const std::uint64_t allowed = media_output_budget(size_or_zero(input));
  std::vector<fs::path> watched = folders;
  if (engine_temp && std::none_of(folders.begin(), folders.end(),
                                  [](const fs::path& f) { return f == engine_temp->parent_path(); }))
    watched.push_back(*engine_temp);
  bool over = false;
  auto within_budget = [&] {
    over = over || bytes_in(watched) > allowed;
    return !over;
  };
  const std::optional<double> known = limit();
  const auto started = std::chrono::steady_clock::now();
  std::optional<double> late;
  auto in_time = [&] {
    if (known || late) return !late;
    if (auto l = limit(); l && std::chrono::steady_clock::now() - started > duration<double>(*l)) late = *l;
    return !late;
  };
  auto fits = [&] { return within_budget() && in_time() && !(engine_abandoned && engine_abandoned->load()); };
  auto run = programs::run_engine(engine, program, args, duration<double>(known ? *known : kLongestRunLimit), guard,
                                  fits, engine_temp);
  // The last measure counts too: a quick run may end between two looks.
  if (over || (run && !within_budget())) {
    for (const auto& folder : watched) {
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) fs::remove_all(it->path(), ec);
    }
    return std::unexpected(fmt::format(
        "{} остановлен: результат перерос {} при исходнике в {} — этот файл раздувается без меры, его не перевожу; "
        "ничего не сохранено",
        title(engine), size_text(allowed), size_text(size_or_zero(input))));
  }
  if (late) return std::unexpected(programs::timed_out_text(program, duration<double>(*late)));
  // An engine that met a full disk under its output or its temporaries (ImageMagick says only that
  // it could not write) failed for that: the step above names the file it was making.
  if (!run && !velora_base::is_disk_full(std::string_view(run.error())) &&
      std::any_of(watched.begin(), watched.end(), [](const fs::path& f) { return no_room_left(f); }))
    return std::unexpected(velora_base::disk_full_text(velora_tools::args::shown_path(watched.front().native())));
  if (!run) return std::unexpected(run.error());
  return {};
}

// A book in a ZIP (EPUB, and the other packaged formats) is unpacked whole by Calibre before it
// reads a page, referenced or not: one whose entries declare more than the output budget is
// refused before anything is unpacked. An entry that lies about its size is met by the budget
// while Calibre runs.
std::optional<std::string> book_beyond_budget(const fs::path& book) {
  if (first_bytes(book, 4) != std::string_view("PK\x03\x04", 4)) return std::nullopt;
  auto package = velora_tools::zip::Package::open(book);
  if (!package) return std::nullopt;
  auto entries = package->entries();
  if (!entries) return std::nullopt;
  const std::uint64_t size = size_or_zero(book);
  const std::uint64_t allowed = media_output_budget(size);
  std::uint64_t declared = 0;
  for (const auto& e : *entries) {
    declared = e.size > std::numeric_limits<std::uint64_t>::max() - declared ? std::numeric_limits<std::uint64_t>::max()
                                                                              : declared + e.size;
  }
  if (declared <= allowed) return std::nullopt;
  return fmt::format(
      "{}: внутри книги объявлено {} содержимого при файле в {} — больше {}, которые можно распаковать; такую книгу "
      "не перевожу, ничего не сохранено",
      velora_tools::args::shown_path(book.filename().native()), size_text(declared), size_text(size), size_text(allowed));
}

std::expected<void, std::string> run_ffmpeg_watched(const std::string& program, const std::vector<std::string>& args,
                                                    const std::function<std::optional<double>()>& limit,
                                                    const CancelGuardPtr& guard, const fs::path& input,
                                                    const std::vector<fs::path>& folders) {
  return run_watched(Engine::Ffmpeg, program, args, limit, guard, input, folders);
}

// Another engine's run with its fixed time limit, watched the same way.
std::expected<void, std::string> run_watched_for(Engine engine, const std::string& program,
                                                 const std::vector<std::string>& args, double seconds,
                                                 const CancelGuardPtr& guard, const fs::path& input,
                                                 const std::vector<fs::path>& folders) {
  return run_watched(engine, program, args, [seconds]() -> std::optional<double> { return seconds; }, guard, input,
                     folders);
}

std::expected<std::vector<fs::path>, std::string> run_ffmpeg(const std::string& program,
                                                             const std::optional<std::string>& ffprobe,
                                                             const fs::path& input, const fs::path& work,
                                                             const fs::path& out, std::string_view target,
                                                             Action action, const Options& o,
                                                             const CancelGuardPtr& guard,
                                                             std::vector<std::string>* notes) {
  // The source is read as the one file it is, by the probe and by ffmpeg alike.
  auto format = media_source_format(input, guard);
  if (!format) return std::unexpected(format.error());
  const std::vector<std::string> input_options = media_input_options(*format);
  auto held_to_one_file = [&](std::vector<std::string> args) {
    auto at = std::find(args.begin(), args.end(), "-i");
    args.insert(at, input_options.begin(), input_options.end());
    return args;
  };
  const bool args_need_facts = ffmpeg_args_use_media(target, action, o);
  SourceFacts facts(ffprobe, input, guard, args_need_facts);
  // Read already when the arguments need them; otherwise the arguments are the same without.
  const std::optional<MediaInfo> media = args_need_facts ? *facts.if_read() : std::nullopt;
  if (notes && encodes_video(target, action)) {
    if (auto big = frame_beyond_bound(media, o)) {
      notes->push_back(fmt::format("Кадр {}×{} больше {} px по длинной стороне — видео записано уменьшенным до {} px",
                                   big->first, big->second, kMaxVideoSide, kMaxVideoSide));
    }
  }
  auto limit = [&]() -> std::optional<double> {
    auto read = facts.if_read();
    if (!read) return std::nullopt;
    return run_limit(*read, target, action);
  };
  // ffmpeg's picture writer reads "%" as a frame-number pattern. The numbered frames take it
  // escaped ("%%" stands for one "%" once the name holds a pattern); a single picture, whose name
  // holds no pattern, is written under a neutral name and renamed, since "%%" would stay doubled.
  if (action == Action::Frames) {
    std::string pattern = escape_percent((work / stem(input)).string()) + fmt::format("_%03d.{}", target);
    auto args = ffmpeg_args(input, pattern, target, 1.0, action, o, media);
    if (!args) return std::unexpected(args.error());
    auto run = run_ffmpeg_watched(program, held_to_one_file(*args), limit, guard, input, {work});
    if (!run) return std::unexpected(run.error());
    return collect(work);
  }
  const bool neutral = kind_of(target) == FileKind::Image && out.string().find('%') != std::string::npos;
  // The folders of the person's file may hold a "%" too, so the neutral name lives in a folder of
  // its own in the work folder, whose path (through this process's descriptor) holds none.
  std::optional<TempFolder> still;
  fs::path written = out;
  std::vector<fs::path> watched = {work};
  if (neutral) {
    still.emplace("still-", work);
    if (still->error) return std::unexpected(still->failure());
    written = still->path / fmt::format("picture.{}", target);
  }
  auto args = ffmpeg_args(input, written.string(), target, 1.0, action, o, media);
  if (!args) return std::unexpected(args.error());
  auto run = run_ffmpeg_watched(program, held_to_one_file(*args), limit, guard, input, watched);
  if (!run) return std::unexpected(run.error());
  if (neutral) {
    // Another file system: copied, then the temporary folder goes with its copy.
    if (auto taken = take_into_work(written, out); !taken) return std::unexpected(taken.error());
  }
  if (action == Action::Compress && o.target_mb) {
    const double allowed = *o.target_mb * 1048576.0 * 1.05;
    if (static_cast<double>(size_or_zero(out)) > allowed) {
      std::error_code ec;
      fs::remove(out, ec);
      auto again = ffmpeg_args(input, out.string(), target, 0.8, action, o, media);
      if (!again) return std::unexpected(again.error());
      auto second = run_ffmpeg_watched(program, held_to_one_file(*again), limit, guard, input, watched);
      if (!second) return std::unexpected(second.error());
    }
  }
  // ffmpeg ends with success on a source it could take nothing from (a cut that starts past the
  // end, a stream that stops at once): a result without a single frame is no result.
  const FileKind made = kind_of(target);
  if ((made == FileKind::Video || made == FileKind::Audio || target == "gif") &&
      has_media_frames(out, guard) == false) {
    std::error_code ec;
    fs::remove(out, ec);
    return std::unexpected(fmt::format("FFmpeg не записал ни одного кадра из {}: результат пуст, сохранять нечего",
                                       velora_tools::args::shown_path(input.filename().native())));
  }
  return one_file(Engine::Ffmpeg, out);
}

// Pictures into one PDF. Debian's ImageMagick is not allowed to write PDF, so it makes the page
// pictures of each input (in the work folder) and they are written into the PDF one at a time,
// each deleted once it is in: however many and however large the pages, memory holds none of them
// and the disk the pages of a few inputs. ImageMagick works on the next inputs meanwhile, each run
// with a temporary folder of its own (its pixel cache is measured against that run's budget).
std::expected<std::vector<fs::path>, std::string> magick_pdf(const std::string& program,
                                                             const std::vector<fs::path>& inputs, const fs::path& work,
                                                             const fs::path& out, const Options& o,
                                                             const CancelGuardPtr& guard) {
  using Pages = std::expected<std::vector<fs::path>, std::string>;
  TempFolder pages("pages-", work);
  if (pages.error) return std::unexpected(pages.failure());
  NeutralPictures neutral(work);
  if (auto made = make_neutral(neutral, inputs); !made) return std::unexpected(made.error());
  struct Ahead {
    std::atomic<bool> abandoned{false};
    std::deque<std::future<Pages>> runs;
    ~Ahead() {
      abandoned = true;
      for (auto& r : runs) r.wait();
    }
  } ahead;
  auto make_pages = [&](std::size_t i) -> Pages {
    if (ahead.abandoned) return std::unexpected(std::string());
    const std::string ext = extension(inputs[i]);
    const bool jpeg = ext == "jpg" || ext == "jpeg";
    const fs::path dir = pages.path / fmt::format("{:04}", i);
    std::error_code ec;
    fs::create_directories(dir / "temp", ec);
    if (ec) {
      return std::unexpected(system_failure(
          fmt::format("Не удалось создать временную папку в {}", velora_tools::args::shown_path(pages.place.native())), pages.place,
          ec.value()));
    }
    // Its own thread's, or the call's when no thread could be had: given back as it was.
    struct Scope {
      std::optional<fs::path> temp = engine_temp;
      const std::atomic<bool>* abandoned = engine_abandoned;
      ~Scope() {
        engine_temp = temp;
        engine_abandoned = abandoned;
      }
    } scope;
    engine_temp = dir / "temp";
    engine_abandoned = &ahead.abandoned;
    // Every frame of a multi-page picture becomes a page, numbered by ImageMagick. A page that is
    // not a JPEG is handed over as plain 8-bit pixels already laid on white, as the PDF stores it:
    // a PNG in between cost more to compress and read back than the whole rest of the page. A JPEG
    // page is made in sRGB: the PDF takes its bytes as they are, in grey or RGB.
    const fs::path pattern = dir / (jpeg ? "p-%04d.jpg" : "p-%04d.ppm");
    NeutralPictures one;
    one.inputs = {neutral.inputs[i]};
    one.coders = {neutral.coders[i]};
    // Every frame is a page: no first-frame selector here, unlike a conversion into one picture.
    auto args = neutral_magick_args(one, pattern, jpeg ? "jpg" : "ppm", o, false);
    if (jpeg) args.insert(args.end() - 1, {"-colorspace", "sRGB"});
    else args.insert(args.end() - 1, {"-background", "white", "-alpha", "remove", "-alpha", "off", "-depth", "8"});
    auto run = run_watched_for(Engine::Magick, program, args, 300, guard, inputs[i], {dir});
    fs::remove_all(dir / "temp", ec);
    if (!run) return std::unexpected(shown_names(run.error(), neutral, inputs, pattern, out));
    auto made = collect(dir);
    if (!made) return std::unexpected(one_file_missing(Engine::Magick));
    return made;
  };
  // This input's pages and, beside it, the next one's; more would hold more pages on the disk.
  constexpr std::size_t kAhead = 2;
  std::size_t started = 0, taken = 0;
  auto start_more = [&] {
    while (started < inputs.size() && ahead.runs.size() < kAhead)
      ahead.runs.push_back(std::async(std::launch::async | std::launch::deferred, make_pages, started++));
  };
  std::vector<fs::path> ready;  // the pages of the input at hand not yet written, the next one last
  std::size_t ready_from = 0;   // that input
  std::optional<fs::path> written;
  auto next_page = [&]() -> std::expected<std::optional<PdfPage>, std::string> {
    std::error_code ec;
    if (written) fs::remove(*written, ec);
    written.reset();
    while (ready.empty()) {
      start_more();
      if (ahead.runs.empty()) return std::nullopt;
      Pages made = ahead.runs.front().get();
      ahead.runs.pop_front();
      ready_from = taken++;
      start_more();
      if (!made) return std::unexpected(made.error());
      ready.assign(made->rbegin(), made->rend());
    }
    written = ready.back();
    ready.pop_back();
    return PdfPage{*written, inputs[ready_from].filename().string()};
  };
  auto made = pictures_to_pdf(next_page, out);
  if (!made) return std::unexpected(made.error());
  return one_file(Engine::Magick, out);
}

// The user whose process holds the other end of a connection taken on the loopback address, as
// the kernel's tables of TCP sockets name it (a socket's owner is fixed by whoever made it, so no
// one can pass for another user there); none when neither table has the connection.
std::optional<uid_t> loopback_peer_uid(int connection) {
  sockaddr_in peer{}, self{};
  socklen_t peer_len = sizeof peer, self_len = sizeof self;
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::getsockname(connection, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 || peer.sin_family != AF_INET)
    return std::nullopt;
  // An address of the tables: the words of the address as the kernel stores them, printed as
  // numbers of this machine, then the port.
  auto address = [](std::string_view field, std::string& bytes, unsigned& port) {
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon % 8 != 0) return false;
    bytes.clear();
    for (std::size_t at = 0; at < colon; at += 8) {
      std::uint32_t word = 0;
      const auto r = std::from_chars(field.data() + at, field.data() + at + 8, word, 16);
      if (r.ec != std::errc() || r.ptr != field.data() + at + 8) return false;
      bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
    const auto r = std::from_chars(field.data() + colon + 1, field.data() + field.size(), port, 16);
    return r.ec == std::errc() && r.ptr == field.data() + field.size();
  };
  const std::string v4(reinterpret_cast<const char*>(&peer.sin_addr), 4);
  const std::string mapped = std::string(10, '\0') + std::string(2, '\xff') + v4;  // ::ffff:a.b.c.d
  const std::string ours(reinterpret_cast<const char*>(&self.sin_addr), 4);
  const std::string ours_mapped = std::string(10, '\0') + std::string(2, '\xff') + ours;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
      std::string local_bytes, remote_bytes;
      unsigned local_port = 0, remote_port = 0;
      if (!address(local, local_bytes, local_port) || !address(remote, remote_bytes, remote_port)) continue;
      const bool v6 = local_bytes.size() == 16;
      if (local_port != ntohs(peer.sin_port) || remote_port != ntohs(self.sin_port) ||
          local_bytes != (v6 ? mapped : v4) || remote_bytes != (v6 ? ours_mapped : ours))
        continue;
      uid_t owner = 0;
      const auto r = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
      if (r.ec == std::errc() && r.ptr == uid.data() + uid.size()) return owner;
    }
  }
  return std::nullopt;
}

// A page from outside may frame or link the user's files (file:///…) and call trackers. The browser
// is therefore handed the page by a one-page server of ours on the loopback address, never as a
// file: a page from a web address may not reach local files at all. The server also sends a policy
// that sandboxes the page (no scripts, no redirects) and lets it load nothing but what it carries
// inside itself, and it is the browser's only proxy, answering every other request with a refusal:
// nothing reaches the network or another local service. The page's address stands in the
// browser's command line, which every local user can read, and anyone on the machine may connect
// to the loopback address: so only a connection of our own user is answered at all (another
// user's gets the refusal before its request is read), and the page is given once, to the first
// request for it (the browser's, which comes at once), and every later request gets the refusal.
// The browser asks for it once; a second request of ours means some other program asked too,
// perhaps first, and the browser may have printed the refusal: the print is not trusted then.
class PageServer {
 public:
  explicit PageServer(std::string body) : body_(std::move(body)), path_("/page-" + uuid_hex() + ".html") {
    // A page that names its encoding keeps it; one that does not is read as UTF-8 when it is valid
    // UTF-8, as the browser did with a file of the disk.
    std::string head = body_.substr(0, 4096);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("charset") == std::string::npos && text::is_valid_utf8(body_)) charset_ = "; charset=utf-8";
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      ::close(listen_);
      listen_ = -1;
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    if (thread_.joinable()) {
      char c = 0;
      [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
      thread_.join();
    }
    for (int fd : {listen_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  bool ok() const { return port_ > 0; }
  // After the browser has ended: whether anyone but the browser asked for the page.
  bool asked_again() const { return asked_ > 1; }
  // After the browser has ended: whether the page was given at all.
  bool served() const { return asked_ > 0; }
  std::string address() const { return fmt::format("http://127.0.0.1:{}{}", port_, path_); }
  std::string proxy() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }
  void answer(int client) {
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (loopback_peer_uid(client) != ::geteuid()) {
      send_all(client, kRefusal);
      return;
    }
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // "GET /page… HTTP/1.1" directly, or "GET http://127.0.0.1:port/page… HTTP/1.1" through the proxy.
    const std::string line = request.substr(0, request.find("\r\n"));
    const bool asks_page =
        line == fmt::format("GET {} HTTP/1.1", path_) || line == fmt::format("GET {} HTTP/1.1", address());
    const bool page = asks_page && asked_ == 0;
    if (asks_page) ++asked_;
    std::string reply;
    if (page) {
      reply = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: text/html{}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
          "Content-Security-Policy: sandbox; default-src 'none'; style-src 'unsafe-inline' data:; img-src data:; "
          "font-src data:; media-src data:\r\nConnection: close\r\n\r\n",
          charset_, body_.size());
      reply += body_;
    } else {
      reply = kRefusal;
    }
    send_all(client, reply);
  }
  static constexpr std::string_view kRefusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  static void send_all(int client, std::string_view reply) {
    for (std::size_t sent = 0; sent < reply.size();) {
      const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  std::string body_;
  std::string path_;
  std::string charset_;
  std::atomic<int> asked_{0};  // requests for the page; only the first got it
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

std::expected<std::vector<fs::path>, std::string> run_browser(const std::string& program, const fs::path& input,
                                                              const fs::path& out, const CancelGuardPtr& guard) {
  std::string page;
  {
    std::ifstream in(input, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("Не прочитать {}", velora_tools::args::shown_path(input.native())));
    std::ostringstream all;
    all << in.rdbuf();
    page = all.str();
  }
  PageServer server(std::move(page));
  if (!server.ok()) return std::unexpected(std::string("Не удалось открыть страницу для печати"));
  TempFolder profile("edge-");
  if (profile.error) return std::unexpected(profile.failure());
  std::vector<std::string> args = {"--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                                   "--no-pdf-header-footer"};
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.push_back("--user-data-dir=" + profile.path.string());
  // Every request, loopback included, goes to our server; no name is looked up.
  args.push_back("--proxy-server=" + server.proxy());
  args.emplace_back("--proxy-bypass-list=<-loopback>");
  args.emplace_back("--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1");
  args.emplace_back("--disable-background-networking");
  args.emplace_back("--disable-component-update");
  args.emplace_back("--disable-sync");
  args.push_back("--print-to-pdf=" + out.string());
  args.push_back(server.address());
  // Run as every engine is, its processes held to the engines' memory together and what it writes
  // (its profile included) to the output budget.
  auto run =
      run_watched_for(Engine::HeadlessBrowser, program, args, 180, guard, input, {out.parent_path(), profile.path});
  if (!run) return std::unexpected(run.error());
  // The browser ends well even when it could not write its print (a profile it could not make on a
  // full disk leaves an empty file): what is not a PDF is no result.
  if (first_bytes(out, 5) != "%PDF-") {
    std::error_code ec;
    fs::remove(out, ec);
    return std::unexpected(one_file_missing(Engine::HeadlessBrowser));
  }
  if (!server.served()) {
    // What the browser printed, if anything, is not the page.
    std::error_code ec;
    fs::remove(out, ec);
    return std::unexpected(std::string("Не удалось открыть страницу для печати"));
  }
  if (server.asked_again()) {
    std::error_code ec;
    fs::remove(out, ec);
    return std::unexpected(std::string(
        "Страницу для печати запросила ещё одна программа на этом компьютере, поэтому PDF не сделан; повторите попытку"));
  }
  return one_file(Engine::HeadlessBrowser, out);
}

// Pandoc reads the pictures of a document (from the disk or by their web address) when it writes a
// file that carries them: Word, OpenDocument, RTF and EPUB. A downloaded Markdown or HTML file could
// copy the user's files into the result or call a tracker that way, and Pandoc fetches them before
// any filter runs. So those targets are made in two runs: the source is first read into Pandoc's
// own document form in its sandbox, with every picture that is not inside the document itself
// (a data: address) turned into its description, every attribute of raw HTML and of the document's
// own elements through which a reader fetches something (a source, an object's data, an SVG
// image's address, a background, an address in a style) taken out, the elements that only fetch or
// run (scripts, style sheets, links to resources) left out, and the metadata that names a file to
// take in (an EPUB's cover and style sheets) dropped; the target is
// then written from that form, which names nothing left to fetch. Raw blocks written for any other
// format than HTML are dropped whole: Pandoc copies the one of the target's format into the result
// unread, where an OpenDocument picture, a Word or RTF field or a TeX include names a web address
// or a file that whoever opens the result fetches. Text targets (HTML, Markdown)
// only name pictures and are written in one run. Each run asks for Pandoc's sandbox; Pandoc before
// 3 cannot reach its own templates there (it ends with code 97, "Could not find data file") and is
// then run without it, the first run having left nothing to read; a Word document is rather
// written in one sandboxed run with Pandoc's data handed over (run_with_data).
constexpr const char* kLocalOnlyFilter = R"LUA(-- Attributes through which whoever opens the result fetches something, whatever the element.
local fetching = {src = true, srcset = true, data = true, poster = true, background = true, dynsrc = true,
                  lowsrc = true, codebase = true, archive = true, classid = true, code = true, srcdoc = true,
                  icon = true, manifest = true}
-- Elements whose address is followed when pressed, not fetched.
local links = {a = true, area = true}
-- Elements that are nothing but what they fetch or run, dropped with what they hold.
local dropped = {script = true, style = true, link = true, meta = true, base = true, param = true, applet = true,
                 frame = true, frameset = true, portal = true}
local holds_text = {script = true, style = true}
-- Empty elements that mean nothing once what they fetch is gone.
local void = {img = true, embed = true, source = true, track = true, input = true}
local function names_outside(value)
  local v = value:lower():gsub("[%s\\]", "")
  return v:find("url(", 1, true) ~= nil or v:find("image-set(", 1, true) ~= nil or v:find("@import", 1, true) ~= nil
    or v:find("expression(", 1, true) ~= nil or (value:find("&#", 1, true) ~= nil and v:find("(", 1, true) ~= nil)
end
local function fetches(element, name, value)
  name = name:lower()
  return fetching[name] or name:sub(1, 2) == "on" or ((name == "href" or name:sub(-5) == ":href") and not links[element])
    or names_outside(value)
end
-- The raw HTML with every attribute that fetches taken out of its tags, the elements above left
-- out, comments and declarations too; none when it does not read as tags.
local function local_html(text)
  local out, at = {}, 1
  while true do
    local lt = text:find("<", at, true)
    if not lt then
      out[#out + 1] = text:sub(at)
      return table.concat(out)
    end
    out[#out + 1] = text:sub(at, lt - 1)
    local closing = text:sub(lt + 1, lt + 1) == "/"
    local i = lt + (closing and 2 or 1)
    local name = text:match("^[%a][%w:%-_%.]*", i)
    if text:sub(lt, lt + 3) == "<!--" then
      local close = text:find("-->", lt + 4, true)
      if not close then return nil end
      at = close + 3
    elseif text:sub(lt + 1, lt + 1) == "!" or text:sub(lt + 1, lt + 1) == "?" then
      local close = text:sub(lt, lt + 8) == "<![CDATA[" and text:find("]]>", lt, true) or text:find(">", lt, true)
      if not close then return nil end
      at = close + (text:sub(close, close) == "]" and 3 or 1)
    elseif not name then
      out[#out + 1] = "<"
      at = lt + 1
    else
      i = i + #name
      local element = name:lower()
      local kept, removed = {}, false
      while true do
        i = i + #text:match("^[%s/]*", i)
        local c = text:sub(i, i)
        if c == "" then return nil end
        if c == ">" then break end
        local attribute = text:match("^[^%s/>=\"'<]+", i)
        if not attribute then return nil end
        i = i + #attribute
        local value, written = "", attribute
        local eq = text:match("^%s*=%s*", i)
        if eq then
          i = i + #eq
          local q = text:sub(i, i)
          if q == '"' or q == "'" then
            local close = text:find(q, i + 1, true)
            if not close then return nil end
            value = text:sub(i + 1, close - 1)
            written = attribute .. "=" .. text:sub(i, close)
            i = close + 1
          else
            value = text:match("^[^%s>]*", i)
            written = attribute .. "=" .. value
            i = i + #value
          end
        end
        if fetches(element, attribute, value) then removed = true else kept[#kept + 1] = written end
      end
      local empty = text:sub(i - 1, i - 1) == "/"
      at = i + 1
      if dropped[element] then
        if holds_text[element] and not closing and not empty then
          local close = text:lower():find("</" .. element, at, true)
          if not close then return table.concat(out) end
          local gt = text:find(">", close, true)
          if not gt then return nil end
          at = gt + 1
        end
      elseif not (removed and void[element]) then
        out[#out + 1] = "<" .. (closing and "/" or "") .. name .. (#kept > 0 and " " .. table.concat(kept, " ") or "")
          .. (empty and "/" or "") .. ">"
      end
    end
  end
end
local function raw(kind)
  return function(r)
    if not r.format:match("html") then return {} end
    local text = local_html(r.text)
    if text == nil or text:match("^%s*$") then return {} end
    if text ~= r.text then return kind(r.format, text) end
  end
end
RawInline = raw(pandoc.RawInline)
RawBlock = raw(pandoc.RawBlock)
-- The attributes of the document's own elements are written into the result as they are.
local function own_attributes(el)
  local attr = el.attr
  if not attr then return nil end
  local kept, gone = {}, false
  for k, v in pairs(attr.attributes) do
    if fetches("", k, v) then gone = true else kept[#kept + 1] = {k, v} end
  end
  if not gone then return nil end
  attr.attributes = kept
  el.attr = attr
  return el
end
Div, Span, Header, CodeBlock, Code, Link = own_attributes, own_attributes, own_attributes, own_attributes,
  own_attributes, own_attributes
local function rows(list)
  for _, row in ipairs(list or {}) do
    own_attributes(row)
    for _, cell in ipairs(row.cells) do own_attributes(cell) end
  end
end
function Table(t)
  own_attributes(t)
  rows(t.head.rows)
  for _, body in ipairs(t.bodies) do
    own_attributes(body)
    rows(body.head)
    rows(body.body)
  end
  rows(t.foot.rows)
  return t
end
-- A picture inside the document stays, but a drawing (SVG) may itself name pictures to fetch.
function Image(img)
  if img.src:sub(1, 5) == "data:" and not img.src:lower():match("^data:image/svg") then return own_attributes(img) end
  return pandoc.Span(img.caption)
end
local takes_in = {"cover-image", "epub-cover-image", "stylesheet", "css", "epub-embed-font"}
function Meta(meta)
  for _, key in ipairs(takes_in) do meta[key] = nil end
  local fallback = meta["velora-fallback-title"]
  meta["velora-fallback-title"] = nil
  if fallback ~= nil and (meta.title == nil or pandoc.utils.stringify(meta.title):match("^%s*$")) then
    local hex = pandoc.utils.stringify(fallback)
    meta.title = pandoc.MetaString((hex:gsub("%x%x", function(h) return string.char(tonumber(h, 16)) end)))
  end
  return meta
end
)LUA";

// An EPUB must have a title (its package names one, and so does its table of contents, which is
// otherwise left with an empty link when the text has no headings): a document without a title of
// its own gets its file's name. The name travels to the filter in hexadecimal, so the command line's
// reading of metadata values (YAML: "yes" a boolean, quotes taken off) leaves it as it is.
std::vector<std::string> with_fallback_title(std::vector<std::string> args, const fs::path& input, std::string_view target) {
  if (target != "epub") return args;
  std::string hex;
  // A title is text in the package's XML, so a name in an old code page is repaired for it.
  for (const unsigned char c : text::repair_utf8(stem(input))) hex += fmt::format("{:02x}", c);
  args.push_back("--metadata=velora-fallback-title:" + hex);
  return args;
}

// The formats a Pandoc cannot write in its sandbox (its templates or reference documents out of
// reach there) are learnt from its first such failure and kept in the data root, so that no later
// call, in this process or the next, starts a run bound to fail. A Pandoc is known by its version;
// its program file's size, time and place tell at a glance that it is still the one whose version
// was read, so a call asks the version only after the program changed.
constexpr std::string_view kSandboxFacts = "pandoc-sandbox.json";
constexpr std::uintmax_t kMaxFactsBytes = 64 * 1024;
std::mutex facts_mutex;

std::string program_identity(const std::string& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return {};
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::string pandoc_version(const std::string& program) {
  auto r = programs::run_with_env(program, {"--version"}, {}, duration<double>(30), nullptr, [] { return true; });
  if (!r || r->code != 0) return {};
  const std::string& out = r->stdout_text;
  return std::string(text::trim(out.substr(0, out.find('\n'))));
}

json read_facts(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxFactsBytes)
    return json::object();
  std::ifstream in(file, std::ios::binary);
  json facts = json::parse(in, nullptr, false);
  return facts.is_object() ? facts : json::object();
}

// The entry of this Pandoc, made current: an entry of another program file is kept when the version
// it names is still the one the program gives, and begun anew otherwise.
json& current_entry(json& facts, const std::string& program, const std::string& identity, bool* changed) {
  json& pandocs = facts["pandocs"];
  if (!pandocs.is_object()) pandocs = json::object();
  json& entry = pandocs[program];
  if (!entry.is_object()) entry = json::object();
  if (entry.value("identity", "") != identity) {
    const std::string version = pandoc_version(program);
    if (version.empty() || entry.value("version", "") != version) entry = {{"version", version}};
    entry["identity"] = identity;
    *changed = true;
  }
  if (!entry["sandbox_lacks_data"].is_array()) entry["sandbox_lacks_data"] = json::array();
  return entry;
}

void write_facts(const fs::path& file, const json& facts) {
  [[maybe_unused]] auto written =
      velora_tools::write_file_atomic(file, facts.dump(2, ' ', false, json::error_handler_t::replace), false);
}

bool lacks_data(const std::string& program, std::string_view target) {
  const auto file = velora_tools::app_data_file(kSandboxFacts);
  const std::string identity = program_identity(program);
  if (!file || identity.empty()) return false;
  std::lock_guard lock(facts_mutex);
  json facts = read_facts(*file);
  const auto known = facts.find("pandocs");
  if (known == facts.end() || !known->is_object() || !known->contains(program)) return false;
  bool changed = false;
  const json& entry = current_entry(facts, program, identity, &changed);
  if (changed) write_facts(*file, facts);
  const auto& lacking = entry["sandbox_lacks_data"];
  return std::find(lacking.begin(), lacking.end(), json(std::string(target))) != lacking.end();
}

void learn_lacks_data(const std::string& program, std::string_view target) {
  const auto file = velora_tools::app_data_file(kSandboxFacts);
  const std::string identity = program_identity(program);
  if (!file || identity.empty()) return;
  std::lock_guard lock(facts_mutex);
  json facts = read_facts(*file);
  bool changed = false;
  json& lacking = current_entry(facts, program, identity, &changed)["sandbox_lacks_data"];
  if (std::find(lacking.begin(), lacking.end(), json(std::string(target))) == lacking.end()) {
    lacking.push_back(std::string(target));
    changed = true;
  }
  if (changed) write_facts(*file, facts);
}

// The same for what the sandbox lacks even with the data handed over (below).
bool cannot_hand_data(const std::string& program, std::string_view target) {
  return lacks_data(program, std::string("handed ") + std::string(target));
}

bool lost_its_data(const programs::Finished& f) {
  return f.code == 97 && f.stderr_text.find("Could not find data file") != std::string::npos;
}

// A Pandoc known to lose the data of the `target` format in its sandbox is run outside it at once.
std::expected<programs::Finished, std::string> run_sandboxed(const std::string& program, std::vector<std::string> args,
                                                             const fs::path& out, std::string_view target,
                                                             const CancelGuardPtr& guard) {
  if (!lacks_data(program, target)) {
    std::vector<std::string> sandboxed = args;
    sandboxed.emplace_back("--sandbox");
    auto first = programs::run_with_env(program, sandboxed, temp_env(), duration<double>(180), guard,
                                        [] { return true; }, programs::Memory::Engine);
    if (!first || !lost_its_data(*first)) return first;
    learn_lacks_data(program, target);
    std::error_code ec;
    fs::remove(out, ec);
  }
  return programs::run_with_env(program, args, temp_env(), duration<double>(180), guard, [] { return true; },
                                programs::Memory::Engine);
}

// Debian's Pandoc 2 looks for its data files inside its sandbox as "data/data/{name}" beside the
// folder it runs in, and takes into the sandbox only the files its command line names. A Word
// document is then written in one sandboxed run after all: the data folder's "docx" files are
// named to it (as fonts, which a Word writer leaves alone) from a private folder that links
// "data/data" to the data folder. Whether a Pandoc takes them so is learnt as the rest.
std::optional<fs::path> pandoc_data_folder(const std::string& program, std::string_view part) {
  std::error_code ec;
  std::vector<fs::path> folders;
  const fs::path real = fs::canonical(program, ec);
  if (!ec) folders.push_back(real.parent_path().parent_path() / "share" / "pandoc" / "data");
  folders.emplace_back("/usr/share/pandoc/data");
  for (const auto& f : folders) {
    if (fs::is_directory(f / part, ec)) return f;
  }
  return std::nullopt;
}

// The sandbox's clock stands at 1970: a document written there is given the time it was made.
void stamp_made_now(const fs::path& docx) {
  auto package = velora_tools::zip::Package::open(docx);
  if (!package) return;
  auto core = package->read("docProps/core.xml", 1 << 20);
  if (!core) return;
  const std::string epoch = "1970-01-01T00:00:00Z";
  if (core->find(epoch) == std::string::npos) return;
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  const std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                        utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  for (std::size_t at = core->find(epoch); at != std::string::npos; at = core->find(epoch, at + stamp.size())) {
    core->replace(at, epoch.size(), stamp);
  }
  [[maybe_unused]] auto rewritten = velora_tools::zip::rewrite(docx, docx, {{"docProps/core.xml", *core}}, {},
                                                               velora_tools::zip::Flush::by_caller);
}

// One sandboxed run with the Word data handed over; none when this Pandoc cannot be helped so.
std::optional<std::expected<programs::Finished, std::string>> run_with_data(const std::string& program,
                                                                            const fs::path& input, const fs::path& out,
                                                                            const fs::path& filter,
                                                                            const fs::path& scratch,
                                                                            const CancelGuardPtr& guard) {
  constexpr std::string_view kTarget = "docx";
  if (cannot_hand_data(program, kTarget)) return std::nullopt;
  const auto data = pandoc_data_folder(program, kTarget);
  const auto env = programs::locate("env");
  if (!data || !env) return std::nullopt;
  std::error_code ec;
  fs::create_directories(scratch / "data", ec);
  fs::create_directory_symlink(*data, scratch / "data" / "data", ec);
  if (ec) return std::nullopt;
  // Pandoc runs in the private folder: every path it is given is absolute.
  std::vector<std::string> args = {"-C",
                                   scratch.string(),
                                   fs::absolute(program, ec).string(),
                                   fs::absolute(input, ec).string(),
                                   "--lua-filter=" + fs::absolute(filter, ec).string(),
                                   "-o",
                                   fs::absolute(out, ec).string(),
                                   "--sandbox"};
  if (ec) return std::nullopt;
  std::vector<std::string> files;
  for (fs::recursive_directory_iterator it(*data / kTarget, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back("--epub-embed-font=data/data/" + it->path().lexically_relative(*data).string());
  }
  if (ec || files.empty()) return std::nullopt;
  std::sort(files.begin(), files.end());
  args.insert(args.end(), files.begin(), files.end());
  auto run = programs::run_with_env(*env, args, temp_env(), duration<double>(180), guard, [] { return true; },
                                    programs::Memory::Engine);
  if (run && run->code != 0) {
    // The two-run way answers for the document; a Pandoc that still lacks its data here goes that
    // way from now on.
    if (lost_its_data(*run)) learn_lacks_data(program, std::string("handed ") + std::string(kTarget));
    fs::remove(out, ec);
    return std::nullopt;
  }
  if (run) stamp_made_now(out);
  return run;
}

std::expected<std::vector<fs::path>, std::string> run_pandoc(const std::string& program, const fs::path& input,
                                                             const fs::path& out, std::string_view target,
                                                             const CancelGuardPtr& guard) {
  auto failed = [](const programs::Finished& f) {
    if (f.signal) return programs::killed_by_signal_text(Engine::Pandoc, *f.signal);
    return programs::engine_failure_text(Engine::Pandoc, f.stderr_text.empty() ? f.stdout_text : f.stderr_text, f.code);
  };
  const bool text_target = target == "htm" || target == "html" || target == "md" || target == "markdown";
  if (text_target) {
    std::vector<std::string> a = {input.string(), "-o", out.string()};
    if (target == "htm" || target == "html") a.emplace_back("--standalone");
    auto r = run_sandboxed(program, a, out, target, guard);
    if (!r) return std::unexpected(r.error());
    if (r->code != 0) return std::unexpected(failed(*r));
    return one_file(Engine::Pandoc, out);
  }
  TempFolder scratch("pandoc-");
  if (scratch.error) return std::unexpected(scratch.failure());
  const fs::path filter = scratch.path / "local-only.lua";
  const fs::path read = scratch.path / "document.json";
  if (auto written = write_new_file(filter, kLocalOnlyFilter); !written) {
    const fs::path parent = scratch.place.parent_path();
    return std::unexpected(system_failure(
        fmt::format("Не удалось создать временную папку в {}", velora_tools::args::shown_path(parent.native())), parent,
        written.error()));
  }
  // A Pandoc whose sandbox works reads nothing it was not given and fetches nothing: one run, the
  // filter in it. Only a Pandoc that must write outside its sandbox goes through its own form.
  if (!lacks_data(program, target)) {
    auto whole = programs::run_with_env(program,
                                        with_fallback_title({input.string(), "--lua-filter=" + filter.string(), "-o",
                                                             out.string(), "--sandbox"},
                                                            input, target),
                                        temp_env(), duration<double>(180), guard, [] { return true; },
                                        programs::Memory::Engine);
    if (!whole) return std::unexpected(whole.error());
    if (!lost_its_data(*whole)) {
      if (whole->code != 0) return std::unexpected(failed(*whole));
      return one_file(Engine::Pandoc, out);
    }
    learn_lacks_data(program, target);
    std::error_code ec;
    fs::remove(out, ec);
  }
  if (target == "docx") {
    if (auto handed = run_with_data(program, input, out, filter, scratch.path, guard)) {
      if (!*handed) return std::unexpected(handed->error());
      return one_file(Engine::Pandoc, out);
    }
  }
  auto first = run_sandboxed(program,
                             with_fallback_title({input.string(), "-t", "json", "--lua-filter=" + filter.string(),
                                                  "-o", read.string()},
                                                 input, target),
                             read, "json", guard);
  if (!first) return std::unexpected(first.error());
  if (first->code != 0) return std::unexpected(failed(*first));
  auto second = run_sandboxed(program, {read.string(), "-f", "json", "-o", out.string()}, out, target, guard);
  if (!second) return std::unexpected(second.error());
  if (second->code != 0) return std::unexpected(failed(*second));
  return one_file(Engine::Pandoc, out);
}

}  // namespace

std::optional<std::string> page_size_refusal(const std::vector<PageRun>& runs, std::uint32_t dpi) {
  const auto pixels = [](const PageRun& r) { return std::uint64_t{r.width} * r.height; };
  const PageRun* first_over = nullptr;
  // The highest resolution every page fits at, for the agent to ask again with.
  double fits = kMaxPdfDpi;
  for (const auto& r : runs) {
    if (!first_over && (dpi > kMaxPdfDpi || pixels(r) > kMaxPagePixels)) first_over = &r;
    if (pixels(r) == 0) continue;
    // The sizes came rounded: the advice holds for the largest page they may stand for.
    const double w = r.width + 0.5, h = r.height + 0.5;
    double d = std::floor(dpi * std::sqrt(double(kMaxPagePixels) / (w * h)));
    while (d >= 1 && (w * d / dpi + 0.5) * (h * d / dpi + 0.5) > double(kMaxPagePixels)) d -= 1;
    fits = std::min(fits, d);
  }
  if (!first_over && dpi <= kMaxPdfDpi) return std::nullopt;
  const std::string rule = fmt::format("страницы PDF рисую не больше чем в {} dpi и {} мегапикселей", kMaxPdfDpi,
                                       kMaxPagePixels / 1000000);
  const std::string advice = fits >= 1 ? fmt::format(", укажи dpi не больше {}", static_cast<std::uint32_t>(fits))
                                       : std::string(", такую страницу не нарисовать");
  if (!first_over) return fmt::format("Разрешение {} dpi слишком велико: {}{}", dpi, rule, advice);
  const auto mm = [dpi](std::uint32_t px) { return static_cast<std::uint64_t>(std::llround(px * 25.4 / dpi)); };
  return fmt::format("Страница {} ({}×{} мм) при {} dpi — это {}×{} пикселей: {}{}", first_over->first,
                     mm(first_over->width), mm(first_over->height), dpi, first_over->width, first_over->height, rule,
                     advice);
}

std::uint64_t media_output_budget(std::uint64_t input_bytes) {
  {
    std::lock_guard lock(budget_mutex);
    if (budget_override) return *budget_override;
  }
  // The widest honest growth is compressed speech into plain samples (a few dozen times) or a
  // short clip into many pictures; a floor keeps every ordinary file far inside.
  constexpr std::uint64_t kFloor = 2ull << 30;
  constexpr std::uint64_t kGrowth = 64;
  const std::uint64_t grown =
      input_bytes > std::numeric_limits<std::uint64_t>::max() / kGrowth ? std::numeric_limits<std::uint64_t>::max()
                                                                         : input_bytes * kGrowth;
  return std::max(kFloor, grown);
}

namespace testing {
void set_media_output_budget(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(budget_mutex);
  budget_override = bytes;
}
}  // namespace testing

double webm_seconds(double duration) { return duration * kWebmRate; }

double ffmpeg_limit_seconds(const std::optional<double>& d) {
  double limit = d ? *d * 6 + 120 : 840;
  return std::clamp(limit, 180.0, 3600.0);
}

std::string page_address(const std::string& path) {
  if (path.starts_with("http://") || path.starts_with("https://")) return path;
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string enc;
  for (unsigned char c : p) {
    if (std::isalnum(c) && c < 0x80) enc += static_cast<char>(c);
    else if (c == '-' || c == '.' || c == '/' || c == ':' || c == '_' || c == '~') enc += static_cast<char>(c);
    else enc += fmt::format("%{:02X}", c);
  }
  return (enc.starts_with("/") ? "file://" : "file:///") + enc;
}

std::string output_name(const std::vector<fs::path>& inputs, std::string_view target, Action action,
                        const Options& o) {
  const std::string s = stem(inputs.front());
  if (action == Action::Merge && inputs.size() == 2) return fmt::format("{} + {}", s, stem(inputs[1]));
  if (action == Action::Merge && inputs.size() > 2) return fmt::format("{} + ещё {}", s, inputs.size() - 1);
  if (extension(inputs.front()) == target) {
    if ((action == Action::Convert || action == Action::Resize) && o.max_side)
      return fmt::format("{} ({} px)", s, *o.max_side);
    if (action == Action::Compress) return fmt::format("{} (сжато)", s);
    if (action == Action::Cut) {
      if (o.end) return fmt::format("{} ({}–{} с)", s, seconds_arg(o.start.value_or(0)), seconds_arg(*o.end));
      return fmt::format("{} (с {} с)", s, seconds_arg(o.start.value_or(0)));
    }
  }
  return s;
}

std::vector<std::string> magick_args(const std::vector<fs::path>& inputs, const fs::path& output,
                                     std::string_view target, const Options& o) {
  std::vector<std::string> a;
  for (const auto& in : inputs) a.push_back(first_frame(in, target));
  a.emplace_back("-auto-orient");
  if (o.max_side) {
    a.emplace_back("-resize");
    a.push_back(fmt::format("{0}x{0}>", *o.max_side));
  }
  if (target == "jpg" || target == "jpeg") {
    a.insert(a.end(), {"-background", "white", "-alpha", "remove", "-alpha", "off", "-quality",
                       std::to_string(o.quality ? *o.quality : 90)});
  } else if (target == "webp") {
    a.insert(a.end(), {"-quality", std::to_string(o.quality ? *o.quality : 80)});
  }
  a.push_back(output.string());
  return a;
}

namespace {

std::expected<std::vector<fs::path>, std::string> produce_by(Engine engine, const std::string& program,
                                                             const std::optional<std::string>& ffprobe,
                                                             const std::vector<fs::path>& inputs, const fs::path& work,
                                                             std::string_view target_view, Action action,
                                                             const Options& o, const CancelGuardPtr& guard,
                                                             std::vector<std::string>* notes) {
  const std::string target(target_view);
  const fs::path out = work / fmt::format("{}.{}", output_name(inputs, target, action, o), target);
  const fs::path& input = inputs.front();
  auto run = [&](const std::vector<std::string>& args, double seconds) {
    return programs::run_engine(engine, program, args, duration<double>(seconds), guard, {}, engine_temp);
  };
  switch (engine) {
    case Engine::Ffmpeg: return run_ffmpeg(program, ffprobe, input, work, out, target, action, o, guard, notes);
    case Engine::Magick: {
      if (target == "pdf") return magick_pdf(program, inputs, work, out, o, guard);
      NeutralPictures neutral(work);
      if (auto made = make_neutral(neutral, inputs); !made) return std::unexpected(made.error());
      const fs::path written = neutral.folder->path / fmt::format("picture.{}", target);
      auto r = run_watched_for(engine, program, neutral_magick_args(neutral, written, target, o, true), 300, guard,
                               input, {neutral.folder->path});
      if (!r) return std::unexpected(shown_names(r.error(), neutral, inputs, written, out));
      std::error_code ec;
      if (!fs::is_regular_file(written, ec)) return std::unexpected(one_file_missing(engine));
      if (auto taken = take_into_work(written, out); !taken) return std::unexpected(taken.error());
      return one_file(engine, out);
    }
    case Engine::Sips: {
      std::string f = target == "jpg" ? "jpeg" : target == "tif" ? "tiff" : target;
      std::vector<std::string> a = {"-s", "format", f};
      if (f == "jpeg") a.insert(a.end(), {"-s", "formatOptions", std::to_string(o.quality ? *o.quality : 85)});
      if (o.max_side) a.insert(a.end(), {"-Z", std::to_string(*o.max_side)});
      a.insert(a.end(), {input.string(), "--out", out.string()});
      auto r = run(a, 120);
      if (!r) return std::unexpected(r.error());
      return one_file(engine, out);
    }
    case Engine::Pdftoppm: {
      const std::uint32_t dpi = o.dpi ? *o.dpi : 150;
      auto read = page_runs(input, dpi, guard);
      if (!read) return std::unexpected(std::move(read.error()));
      std::vector<PageRun> runs = std::move(*read);
      if (auto refused = page_size_refusal(runs, dpi)) return std::unexpected(*refused);
      std::vector<std::string> format;
      if (target == "jpg" || target == "jpeg") format = {"-jpeg", "-jpegopt", "quality=90"};
      else if (target == "tif" || target == "tiff") format = {"-tiff"};
      else format = {"-png"};
      // One run per stretch of pages of one size (a whole ordinary document in one run), each told
      // its exact picture size; a file the reader worker's poppler cannot read goes to pdftoppm as
      // it is, which then answers for it.
      // A document whose page sizes change more often than that is drawn in one run, as pdftoppm
      // sizes it, rather than in a run (and a new reading of the whole file) per stretch.
      constexpr std::size_t kMaxRuns = 50;
      if (runs.empty() || runs.size() > kMaxRuns) runs = {PageRun{}};
      for (const auto& pages : runs) {
        std::vector<std::string> a = {"-r", std::to_string(dpi)};
        if (pages.first) {
          a.insert(a.end(), {"-f", std::to_string(pages.first), "-l", std::to_string(pages.last), "-scale-to-x",
                             std::to_string(pages.width), "-scale-to-y", std::to_string(pages.height)});
        }
        a.insert(a.end(), format.begin(), format.end());
        a.push_back(input.string());
        a.push_back((work / stem(input)).string());
        auto r = run_watched_for(engine, program, a, 600, guard, input, {work});
        if (!r) return std::unexpected(r.error());
      }
      return collect(work);
    }
    case Engine::EbookConvert: {
      if (auto refused = book_beyond_budget(input)) return std::unexpected(*refused);
      auto r = run_watched_for(engine, program, {input.string(), out.string()}, 900, guard, input, {work});
      if (!r) return std::unexpected(r.error());
      return one_file(engine, out);
    }
    case Engine::Pandoc: return run_pandoc(program, input, out, target, guard);
    case Engine::HeadlessBrowser: return run_browser(program, input, out, guard);
    case Engine::Ddjvu: {
      auto r = run_watched_for(engine, program, {target == "pdf" ? "-format=pdf" : "-format=tiff", input.string(),
                                                 out.string()},
                               1200, guard, input, {work});
      if (!r) return std::unexpected(r.error());
      return one_file(engine, out);
    }
    case Engine::Afconvert: {
      std::string t, k;
      if (target == "m4a" || target == "aac") t = "m4af", k = "aac";
      else if (target == "wav") t = "WAVE", k = "LEI16";
      else if (target == "aif" || target == "aiff") t = "AIFF", k = "BEI16";
      else if (target == "caf") t = "caff", k = "aac";
      else if (target == "flac") t = "flac", k = "flac";
      else return std::unexpected(fmt::format("afconvert не пишет .{}; MP3 — только FFmpeg", target));
      auto r = run({"-f", t, "-d", k, input.string(), out.string()}, 600);
      if (!r) return std::unexpected(r.error());
      return one_file(engine, out);
    }
    case Engine::SevenZip:
    case Engine::Tar:
    case Engine::WindowsCodecs: break;
  }
  return std::unexpected(std::string("Архив собирается из папки"));
}

}  // namespace

std::expected<std::vector<fs::path>, std::string> produce(Engine engine, const std::string& program,
                                                          const std::optional<std::string>& ffprobe,
                                                          const std::vector<fs::path>& inputs, const fs::path& work,
                                                          std::string_view target, Action action,
                                                          const Options& o, const CancelGuardPtr& guard,
                                                          std::vector<std::string>* notes) {
  // The engines' temporary folder, in the work folder; emptied with it after the run.
  const fs::path temp = work / ".engine-temp";
  std::error_code ec;
  if (!fs::create_directory(temp, ec) && ec) {
    return std::unexpected(system_failure(
        fmt::format("Не удалось создать временную папку в {}", velora_tools::args::shown_path(work.native())), work, ec.value()));
  }
  struct Scope {
    const fs::path& temp;
    explicit Scope(const fs::path& t) : temp(t) { engine_temp = t; }
    ~Scope() {
      engine_temp.reset();
      std::error_code ignored;
      fs::remove_all(temp, ignored);
    }
  } scope(temp);
  const programs::EngineJob job(inputs, std::string(target));
  auto made = produce_by(engine, program, ffprobe, inputs, work, target, action, o, guard, notes);
  // An engine that met a full disk says so in its own words, among others; the person gets the one
  // sentence naming the file it was writing. One that ended well on a disk it filled is asked here,
  // before its temporary folder gives the room back.
  if ((!made && velora_base::is_disk_full(std::string_view(made.error()))) || (made && no_room_left(work))) {
    const fs::path out = work / fmt::format("{}.{}", output_name(inputs, std::string(target), action, o), target);
    return std::unexpected(velora_base::disk_full_text(velora_tools::args::shown_path(out.native())));
  }
  return made;
}

}  // namespace velora_lib::convert_file
