#pragma once
// File conversion over outside programs: the `convert_file` tool (video, audio, pictures, PDF
// pages, books, Markdown, HTML, DjVu, folders into 7z), its request reading and routing table,
// the jobs that run one engine per file, the answers, and the small utilities they share.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/atomic_file.hpp"
#include "velora_tools/cancel.hpp"

namespace velora_lib::convert_file {

using json = nlohmann::json;
namespace fs = std::filesystem;
using velora_tools::cancel::CancelGuardPtr;

enum class Action { Convert, Compress, Cut, ExtractAudio, Frames, Merge, Resize };
std::string_view action_name(Action action);

enum class FileKind { Video, Audio, Image, Pdf, Book, Markup, Html, Djvu, Office, Archive, Other };

enum class Engine {
  Ffmpeg,
  Magick,
  WindowsCodecs,
  Sips,
  Pdftoppm,
  EbookConvert,
  Pandoc,
  SevenZip,
  Tar,
  HeadlessBrowser,
  Ddjvu,
  Afconvert,
};
std::string_view title(Engine engine);
std::string_view binary(Engine engine);

struct Options {
  std::optional<double> target_mb;
  std::optional<double> start;
  std::optional<double> end;
  std::optional<std::uint32_t> max_side;
  std::optional<std::uint32_t> quality;
  std::optional<double> fps;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> dpi;
};

struct Routing {
  enum class Form { Use, Install, Refuse } form;
  Engine engine = Engine::Ffmpeg;  // Use
  std::string text;                // Install: the catalogue id; Refuse: the refusal
  static Routing use(Engine e) { return {Form::Use, e, {}}; }
  static Routing install(std::string id) { return {Form::Install, Engine::Ffmpeg, std::move(id)}; }
  static Routing refuse(std::string text) { return {Form::Refuse, Engine::Ffmpeg, std::move(text)}; }
};

struct Outcome {
  std::vector<std::string> paths;
  json data;
};

// The request after its checks.
struct Request {
  Action action = Action::Convert;
  Options options;
  std::vector<fs::path> inputs;
  std::optional<fs::path> first_file;
  std::string format;
  std::optional<fs::path> output;
};

struct MediaInfo {
  std::optional<double> duration;
  std::optional<std::uint32_t> kbps;
  std::optional<std::uint32_t> width, height;
  bool has_video = false, has_audio = false;
};

struct Budget {
  std::uint32_t video_kbps = 0;
  std::uint32_t audio_kbps = 0;
  std::optional<std::uint32_t> max_height;
};

struct Job {
  std::vector<fs::path> inputs;
  fs::path folder;
};

struct Placed {
  fs::path path;
  std::optional<std::string> note;
};

// A folder opened once and reached through its descriptor from then on, so that a link put in its
// place later leads nothing of ours elsewhere. `shown` is the folder as the user named it (for
// answers); `access` is a path that reaches the held folder itself from this process or any
// program it starts.
class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(int fd, fs::path shown) : fd_(fd), shown_(std::move(shown)) {}
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();
  int fd() const { return fd_; }
  const fs::path& shown() const { return shown_; }
  fs::path access() const;

 private:
  int fd_ = -1;
  fs::path shown_;
};

// Creates the folder with its parents when missing and holds it. In a call the workspace guard
// checked, both go through the folder held since the check, no link followed on the way.
std::expected<HeldFolder, std::string> hold_folder(const fs::path& folder);
// Creates and holds the folder as it stands, no guard consulted, failing with the system's own
// error: for a caller that checked the place itself and words the error itself.
std::expected<HeldFolder, std::error_code> hold_folder_as_is(const fs::path& folder);

// The sources of one job, each opened once (as the workspace guard checked it, in a guarded call)
// and read from then on only through that descriptor: the probe, this process and every engine
// are handed `paths()`, links of the sources' own names in a private folder that lead to the
// descriptors, so an engine that tells a format by the name still does, and a link swapped in for
// a source or a folder on its way afterwards changes nothing of what is read. Only regular files
// are taken: a pipe or a device is refused before anything reads it.
class HeldSources {
 public:
  static std::expected<HeldSources, std::string> hold(const std::vector<fs::path>& files);
  HeldSources(HeldSources&& other) noexcept;
  HeldSources& operator=(HeldSources&& other) noexcept;
  HeldSources(const HeldSources&) = delete;
  HeldSources& operator=(const HeldSources&) = delete;
  ~HeldSources();
  const std::vector<fs::path>& paths() const { return links_; }
  // A message that names the links, naming the person's files instead.
  std::string shown(std::string text) const;

 private:
  HeldSources() = default;
  void release();
  std::vector<int> fds_;
  std::vector<fs::path> files_, links_;
  fs::path folder_;
  // The folder of links in the ledger of writes in flight, so the next start removes one a kill left.
  std::unique_ptr<velora_tools::TemporaryRecord> recorded_;
};

// Whether the file system of `folder` has no block left for this process. Some engines say
// nothing when the disk fills under them (a browser's print stops at the last free block and
// ends well; a picture library reports only "Write Error"): a result that left the disk without
// a free block is taken for one the disk cut short.
bool no_room_left(const fs::path& folder);
// The first `n` bytes of `file`: fewer when it is shorter, none when it does not open. What a file
// is, as its signature tells it.
std::string first_bytes(const fs::path& file, std::size_t n);

// The refusal of a source that is not a regular file.
std::string not_a_file_text(const fs::path& file);
// A failure the system reported at `where` (a folder not made or not opened, a file not read or not
// put in place), as a conversion answers it: a full disk and a refused access are the sentences
// every file tool gives, naming `where` («На диске не хватает места: …», «Нет доступа: …»); any
// other error is `what` followed by the system's words in their one shape, "{description} (os
// error {n})". Never the desktop's words, never a bare description.
std::string system_failure(std::string_view what, const fs::path& where, int error_number);
// Whether a failure text is one of those two sentences: an answer of its own, which nothing is to
// be said around (no engine to install, no program to blame).
bool is_said_in_full(std::string_view failure);
// Writes a new file of `bytes` (created or truncated); the error is the system's number.
std::expected<void, int> write_new_file(const fs::path& path, std::string_view bytes);
// A new subfolder of a held folder, made and opened through the parent's descriptor (never
// through a link); `shown` is the parent's shown path joined with the name.
std::expected<HeldFolder, std::string> make_held_subfolder(const HeldFolder& parent, const std::string& name);
// Removes a held subfolder with everything in it, through the parent's descriptor.
void remove_held_subfolder(const HeldFolder& parent, const HeldFolder& sub);
// The first free name "{stem}.{ext}", "{stem} (2).{ext}" … in a held folder (the file name only).
std::string free_name(const HeldFolder& folder, std::string_view stem, std::string_view extension);
// Moves `name` of the held folder `from` to the free name of `to`, never replacing what stands
// there; answers the shown path of the result.
std::expected<fs::path, std::string> move_to_free_at(const HeldFolder& from, const std::string& name,
                                                    const HeldFolder& to, std::string_view stem,
                                                    std::string_view extension);
// The same, failing with the shown path it tried last and the system's own error.
struct Unplaced {
  fs::path target;
  std::error_code error;
};
std::expected<fs::path, Unplaced> move_to_free_as_is(const HeldFolder& from, const std::string& name,
                                                     const HeldFolder& to, std::string_view stem,
                                                     std::string_view extension);
// Every occurrence of `hidden` in the text replaced by `shown`: a program's message names the
// user's folder, not the private one it was handed.
std::string unhide(std::string text, const std::string& hidden, const std::string& shown);
// Copies a file's bytes to `to` (created or truncated); the error is the system's number of the
// failed call (the standard library's copy names a write cut short by a full disk EIO). A
// failed copy leaves `to` for the caller to remove.
std::expected<void, int> copy_bytes(const fs::path& from, const fs::path& to);

// ---- the tool ----
std::expected<Outcome, std::string> convert_file(const json& args, const CancelGuardPtr& guard);

// ---- request and routing ----
FileKind kind_of(std::string_view extension);
std::string extension(const fs::path& path);
std::optional<double> number(const json& value);
std::optional<double> parse_time(const json& value);
std::vector<std::string> string_list(const json& value);
std::expected<Action, std::string> read_action(const json& args);
Options read_options(const json& args);
std::expected<Request, std::string> read_request(const json& args);
Routing route(std::string_view source_ext, std::string_view target, Action action,
              const std::function<bool(std::string_view)>& has);

// ---- answers and media facts ----
Outcome needs_program_outcome(std::string_view id, std::string_view source_ext, std::string_view target);
Outcome needs_confirmation_outcome(std::string_view place, std::size_t count, std::string_view target);
MediaInfo media_info(const json& report);
// The report ffprobe gives for a file's duration (and, with `bit_rate`, its bit rate) and its
// streams' types, codec names and picture sizes; none when ffprobe is not installed (the facts
// are reported only then) or the file cannot be read as media. A regular file is read with
// ffprobe's own libraries in a child of this process that may take 1 GiB more than this process
// and ends at once on a stop; anything else is handed to ffprobe, whose report counts only when it
// ends with code 0 if `need_success` is set.
std::optional<json> probe_report(const fs::path& file, const std::optional<std::string>& ffprobe,
                                 const CancelGuardPtr& guard, bool bit_rate, bool need_success);
std::vector<std::string> describe(const json& report);
// How a source file is to be read: the one file it is, in the container its content shows. The
// demuxer's name, to be fixed for ffmpeg; none when the content shows no format here (ffmpeg then
// probes by itself, under the same restrictions) or the file is not a regular file; a refusal
// text when the content is a list of other files or not media at all.
std::expected<std::optional<std::string>, std::string> media_source_format(const fs::path& file,
                                                                           const CancelGuardPtr& guard);
// The input options of ffmpeg (and ffprobe) that hold it to that one file: the file protocol
// only, the media containers only, and the format when it is known.
std::vector<std::string> media_input_options(const std::optional<std::string>& format);
// What the sample tables of an ISO media file (MP4, QuickTime, 3GP, M4A) claim beyond what the
// file can hold: more samples than it has bytes (the index entries its reader makes, over every
// track and fragment), or a table with more entries than its box holds. None when they fit, or the
// file's boxes cannot be walked (its readers judge it then).
struct SampleClaim {
  std::uint64_t samples = 0;
  bool tables_overfull = false;
};
std::optional<SampleClaim> overclaimed_samples(int fd, std::uint64_t file_size);
// Whether a produced media file holds at least one packet; none when it cannot be read here.
std::optional<bool> has_media_frames(const fs::path& file, const CancelGuardPtr& guard);
// The summary lines of the first 10 result objects.
json summary_lines(const json& files);
// The result object of one produced file: size, source facts and media facts.
json result_object(const fs::path& produced, const std::vector<fs::path>& inputs,
                   const std::optional<std::string>& ffprobe, const CancelGuardPtr& guard);
// "image" for pictures, otherwise convert::artifact_kind.
std::string artifact_kind(std::string_view path);

// ---- utilities ----
std::string stem(const fs::path& path);
fs::path parent_of(const fs::path& path);
fs::path free_path(const fs::path& folder, std::string_view stem, std::string_view extension);
std::expected<std::vector<fs::path>, std::string> collect(const fs::path& folder);
std::string size_text(std::uint64_t bytes);
std::string seconds_arg(double seconds);
std::expected<Budget, std::string> budget(double target_mb, double duration, double share);
std::string first_frame(const fs::path& input, std::string_view target);
// "файл", "файла" or "файлов", as Russian counts them.
std::string files_word(std::size_t count);
// "a/b/" as "a/b", so that the folder keeps its name.
fs::path without_trailing_separators(const fs::path& path);
// A random UUID v4 as 32 lower-case hexadecimal digits.
std::string uuid_hex();

// ---- engine commands ----
std::expected<std::vector<std::string>, std::string> ffmpeg_args(const fs::path& input, const std::string& output,
                                                                std::string_view target, double share, Action action,
                                                                const Options& options,
                                                                const std::optional<MediaInfo>& media);
// Whether ffmpeg_args reads the source's facts for such a call; otherwise its arguments are the
// same whatever the facts (and without them), which only set the run's time limit then.
bool ffmpeg_args_use_media(std::string_view target, Action action, const Options& options);
// The longest side of a frame given to a video encoder: a larger source (or one of unknown size)
// is scaled down to it, as max_side would.
inline constexpr std::uint32_t kMaxVideoSide = 3840;
// Whether such a call has ffmpeg encode video (not sound, a GIF, frames or a still).
bool encodes_video(std::string_view target, Action action);
// The source's picture size when the facts show it beyond kMaxVideoSide and the options do not
// already ask for a smaller one: the encoder is then given a smaller frame, and the answer says so.
std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_beyond_bound(const std::optional<MediaInfo>& media,
                                                                          const Options& options);
std::vector<std::string> magick_args(const std::vector<fs::path>& inputs, const fs::path& output,
                                     std::string_view target, const Options& options);
// The output name N of produce's first step (without the extension).
std::string output_name(const std::vector<fs::path>& inputs, std::string_view target, Action action,
                        const Options& options);
// How many times a clip's length VP9 may take at worst (1080p on a busy machine), and the longest
// clip made into WebM without asking the person first.
inline constexpr double kWebmRate = 4.0;
inline constexpr double kWebmAskAbove = 600.0;
double webm_seconds(double duration);
// How many bytes an ffmpeg run may write for a source of that size before it is stopped.
std::uint64_t media_output_budget(std::uint64_t input_bytes);
namespace testing {
// A fixed budget in place of the one above (none: back to it).
void set_media_output_budget(std::optional<std::uint64_t> bytes);
}  // namespace testing
// The ffmpeg time limit from the probe's duration.
double ffmpeg_limit_seconds(const std::optional<double>& duration);
// The file address the headless browser prints from.
std::string page_address(const std::string& path);
// Pages of a PDF that pdftoppm draws in one run: first..last (1-based), all of one picture size,
// the page's size at the resolution with each side rounded half away from zero (as every page
// picture of the program is sized). pdftoppm left to itself rounds up: an A4 page at 150 dpi would
// be 1755 pixels high instead of 1754. The sizes are read by a reader worker from the file `pdf`
// leads to (the conversion's link to the source it holds); none when the file cannot be read so,
// and the worker's sentence naming `pdf` when the file took it past its limits (or a stop of
// `guard` ended it).
struct PageRun {
  std::uint32_t first = 0, last = 0;
  std::uint32_t width = 0, height = 0;
};
std::expected<std::vector<PageRun>, std::string> page_runs(const fs::path& pdf, std::uint32_t dpi,
                                                           const CancelGuardPtr& guard);
// The most a PDF page is drawn at: a resolution and a picture size a page may not pass, however
// large the page says it is.
inline constexpr std::uint32_t kMaxPdfDpi = 1200;
inline constexpr std::uint64_t kMaxPagePixels = 100'000'000;
// The refusal of a drawing at `dpi` of pages sized as `runs` (page_runs at that dpi) when the
// resolution or a page's picture would pass those; it names the first such page and its size.
std::optional<std::string> page_size_refusal(const std::vector<PageRun>& runs, std::uint32_t dpi);
// An output path for ffmpeg's picture muxer, which reads "%" as a pattern: every "%" doubled.
std::string escape_percent(std::string_view path);

std::expected<std::vector<fs::path>, std::string> produce(Engine engine, const std::string& program,
                                                          const std::optional<std::string>& ffprobe,
                                                          const std::vector<fs::path>& inputs, const fs::path& work,
                                                          std::string_view target, Action action,
                                                          const Options& options, const CancelGuardPtr& guard,
                                                          std::vector<std::string>* notes = nullptr);

// `notes`, when given, gets what the answer should say about the job as a whole (a picture made
// smaller than the source's, say).
std::expected<std::vector<Placed>, std::string> run_job(Engine engine, const std::string& program,
                                                        const std::optional<std::string>& ffprobe, const Job& job,
                                                        const HeldFolder& folder, std::string_view target,
                                                        Action action, const Options& options,
                                                        const CancelGuardPtr& guard,
                                                        std::vector<std::string>* notes = nullptr);

// One page of a PDF being made: its picture file, and the name of the file the picture came from.
struct PdfPage {
  fs::path picture;
  std::string name;
};
// The next page, none after the last one, or the reason the pages stop.
using NextPdfPage = std::function<std::expected<std::optional<PdfPage>, std::string>()>;
// Page pictures into one PDF, one page per picture at its pixel size in points, written page by
// page as `next` hands them over (a JPEG as it is, a binary PPM or PGM of 8 bits through Flate), so
// a page is done with before the next one is asked for.
std::expected<void, std::string> pictures_to_pdf(const NextPdfPage& next, const fs::path& output);

std::expected<Outcome, std::string> pack_folder(const fs::path& folder, std::string_view format,
                                                const std::optional<fs::path>& output, const CancelGuardPtr& guard);

}  // namespace velora_lib::convert_file
