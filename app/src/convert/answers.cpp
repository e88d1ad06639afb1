// convert_file's answers: the success report, the needs-program and needs-confirmation answers,
// and the facts reported about each produced file.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
}

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "velora_base/decimal.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/convert.hpp"
#include "velora_lib/convert_file.hpp"
#include "velora_lib/programs.hpp"
#include "velora_tools/args.hpp"

namespace velora_lib::convert_file {

namespace text = velora_base::text;

Outcome needs_program_outcome(std::string_view id, std::string_view source_ext, std::string_view target) {
  const auto* entry = programs::program(id);
  std::string title_text = entry ? std::string(entry->title) : std::string(id);
  std::string what = source_ext.empty() ? fmt::format("упаковки папки в .{}", target)
                                        : fmt::format(".{} → .{}", source_ext, target);
  std::string message = fmt::format(
      "Для {} нужна {} — её на компьютере нет. Вызови install_program с id \"{}\": карточку с фактами (что, сколько "
      "весит, нужны ли права) человек увидит сам, ask_user перед этим не задавай. После установки повтори "
      "convert_file с теми же аргументами. Онлайн-конвертеры не предлагай.",
      what, title_text, id);
  return Outcome{{},
                 json{{"done", false},
                      {"message", message},
                      {"needs_program", json{{"id", std::string(id)}, {"title", title_text}}}}};
}

Outcome needs_confirmation_outcome(std::string_view place, std::size_t count, std::string_view target) {
  std::string upper(target);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string message = fmt::format(
      "В {} {} {} для перевода в {}. Спроси человека через ask_user, делать ли все {}, и после «да» вызови "
      "convert_file с теми же аргументами и confirm_count: {}.",
      place, count, files_word(count), upper, count, count);
  return Outcome{{}, json{{"done", false}, {"message", message}, {"needs_confirmation", json{{"count", count}}}}};
}

namespace {

std::optional<double> number_at(const json& report, const char* pointer) {
  try {
    const json& v = report.at(json::json_pointer(pointer));
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
      auto d = velora_base::parse_decimal(v.get<std::string>());
      if (d && std::isfinite(*d)) return *d;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<std::uint32_t> stream_size(const json& stream, const char* key) {
  auto it = stream.find(key);
  if (it == stream.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

bool vips_ready() {
  static const bool ok = [] { return VIPS_INIT("velora") == 0; }();
  return ok;
}

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

MediaInfo media_info(const json& report) {
  MediaInfo m;
  if (!report.is_object()) return m;
  m.duration = number_at(report, "/format/duration");
  if (auto rate = number_at(report, "/format/bit_rate")) {
    double k = std::clamp(*rate / 1000.0, 0.0, 4294967295.0);
    auto v = static_cast<std::uint32_t>(k);
    if (v) m.kbps = v;
  }
  auto streams = report.find("streams");
  if (streams == report.end() || !streams->is_array()) return m;
  for (const auto& s : *streams) {
    if (!s.is_object()) continue;
    auto type = s.find("codec_type");
    if (type == s.end() || !type->is_string()) continue;
    if (*type == "video") {
      m.has_video = true;
      if (!m.width) m.width = stream_size(s, "width");
      if (!m.height) m.height = stream_size(s, "height");
    } else if (*type == "audio") {
      m.has_audio = true;
    }
  }
  return m;
}

std::vector<std::string> describe(const json& report) {
  std::vector<std::string> out;
  if (!report.is_object()) return out;
  auto streams = report.find("streams");
  if (streams == report.end() || !streams->is_array()) return out;
  for (const auto& s : *streams) {
    if (!s.is_object()) continue;
    auto type = s.find("codec_type");
    auto name = s.find("codec_name");
    if (type == s.end() || name == s.end() || !type->is_string() || !name->is_string()) continue;
    if (*type != "video" && *type != "audio") continue;
    out.push_back(fmt::format("{}: {}", type->get<std::string>(), name->get<std::string>()));
  }
  return out;
}

json summary_lines(const json& files) {
  json lines = json::array();
  for (std::size_t i = 0; i < files.size() && i < 10; ++i) {
    const json& f = files[i];
    auto name = f.find("name");
    auto size = f.find("size_text");
    if (name == f.end() || size == f.end() || !name->is_string() || !size->is_string()) continue;
    std::string prefix;
    if (auto from = f.find("from"); from != f.end() && from->is_string()) {
      prefix = fmt::format("{} → ", from->get<std::string>());
    }
    lines.push_back(fmt::format("{}{} ({})", prefix, name->get<std::string>(), size->get<std::string>()));
  }
  return lines;
}

json result_object(const fs::path& produced, const std::vector<fs::path>& inputs,
                   const std::optional<std::string>& ffprobe, const CancelGuardPtr& guard) {
  json o = json::object();
  const std::uint64_t size = size_or_zero(produced);
  o["path"] = velora_tools::args::shown_path(produced.native());
  o["name"] = velora_tools::args::shown_path(produced.filename().native());
  o["size"] = size;
  o["size_text"] = size_text(size);
  if (inputs.size() == 1) {
    o["from"] = velora_tools::args::shown_path(inputs.front().filename().native());
    o["from_size_text"] = size_text(size_or_zero(inputs.front()));
  } else {
    o["from_count"] = inputs.size();
  }
  const std::string ext = extension(produced);
  const FileKind kind = kind_of(ext);
  if (kind == FileKind::Video || kind == FileKind::Audio || ext == "gif") {
    auto probed = probe_report(produced, ffprobe, guard, false, false);
    if (!probed) return o;
    const json& report = *probed;
    MediaInfo m = media_info(report);
    if (m.duration) o["duration_s"] = std::round(*m.duration * 100.0) / 100.0;
    auto codecs = describe(report);
    if (!codecs.empty()) o["codecs"] = codecs;
    if (m.width && m.height) {
      o["width"] = *m.width;
      o["height"] = *m.height;
    }
  } else if (kind == FileKind::Image && vips_ready()) {
    // The header alone: vips opens lazily and decodes no pixels here.
    if (VipsImage* im = vips_image_new_from_file(produced.c_str(), nullptr)) {
      o["width"] = vips_image_get_width(im);
      o["height"] = vips_image_get_height(im);
      g_object_unref(im);
    } else {
      vips_error_clear();
    }
  }
  return o;
}

// ---- the probe ----
// The media facts of a file, read with the libraries ffprobe itself reads them with, in a copy of
// this process that has them loaded already, and written as the report ffprobe prints for the
// entries the conversion asks of it. Starting ffprobe took longer than reading the facts and was
// paid twice on every media job (the source before the run, the result after it), often more than
// the engine's own run of a short clip.

namespace {

struct Interrupt {
  std::chrono::steady_clock::time_point deadline;
  const velora_tools::cancel::CancelGuard* guard = nullptr;
};

int interrupted(void* opaque) {
  const auto* i = static_cast<const Interrupt*>(opaque);
  if (i->guard && i->guard->is_cancelled()) return 1;
  return std::chrono::steady_clock::now() > i->deadline ? 1 : 0;
}

// The containers a source may be read as: each holds its media in the one file it is. A format
// that names other files (playlists, concatenation lists, session descriptions, manifests, image
// sequences) is not among them, whatever the file is called: reading it would open files the
// person never handed over, anywhere on the disk, or itself again without end.
constexpr const char* kMediaFormats =
    "mov,matroska,avi,asf,mpegts,mpeg,mpegvideo,flv,live_flv,mp3,wav,w64,ogg,aac,amr,amrnb,amrwb,aiff,caf,flac,"
    "gif,apng,png_pipe,jpeg_pipe,bmp_pipe,tiff_pipe,webp_pipe,gif_pipe,h264,hevc,m4v,ac3,eac3,dts,dtshd,truehd,mlp,"
    "loas,mjpeg,vc1,dv,nut,rm,wv,ape,mpc,mpc8,tta,tak,dsf,ivf,mxf,wtv,xwma,voc,au,shn,oma,image2";

// Formats whose content is a list of other files or addresses, for the answer's own sentence.
constexpr const char* kReferenceFormats =
    "hls,applehttp,concat,sdp,rtp,rtsp,sap,dash,imf,mlv,vobsub,webm_dash_manifest";

// The demuxer's first name: "mov" of "mov,mp4,m4a,3gp,3g2,mj2".
std::string short_name(const AVInputFormat* f) {
  std::string name = f->name;
  return name.substr(0, name.find(','));
}

// The options every opening of a source goes with: the file protocol only, the formats above only,
// and a picture read as the one picture it is, never as a numbered or wildcard sequence.
AVDictionary* one_file_options() {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kMediaFormats, 0);
  av_dict_set(&options, "pattern_type", "none", 0);
  return options;
}

// The file as the libraries open it: by the file protocol, whatever the name holds.
std::string file_url(const fs::path& file) { return "file:" + file.string(); }

struct Detected {
  const AVInputFormat* format = nullptr;  // none: the content shows no format
};

// Every use of libav in this process holds this, and so does the start of a reading child: a
// child is a copy of this process at one moment, and must not be made while another thread is
// halfway through libav (holding a lock of it the child would wait on for ever).
std::mutex libav_mutex;

// libav loaded (at its first call) and silenced.
void libav_ready() {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Which demuxer the content of a regular file calls for, read from its first bytes alone: no
// demuxer runs, so nothing the file names is opened.
Detected detect(const fs::path& file, Interrupt& interrupt) {
  libav_ready();
  AVIOInterruptCB cb{&interrupted, &interrupt};
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVIOContext* pb = nullptr;
  const int opened = avio_open2(&pb, file_url(file).c_str(), AVIO_FLAG_READ, &cb, &options);
  av_dict_free(&options);
  if (opened < 0) return {};
  const AVInputFormat* format = nullptr;
  // The name takes part as ffmpeg's own probe takes it (some formats are told by it alone).
  const int probed = av_probe_input_buffer2(pb, &format, file.c_str(), nullptr, 0, 0);
  avio_closep(&pb);
  if (probed < 0) return {};
  return Detected{format};
}

bool listed(const AVInputFormat* f, const char* list) { return av_match_list(f->name, list, ',') > 0; }

// What an ISO media file's tables claim beyond its size; none when they fit or it cannot be read.
std::optional<SampleClaim> overclaimed(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<SampleClaim> claim;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) claim = overclaimed_samples(fd, static_cast<std::uint64_t>(st.st_size));
  ::close(fd);
  return claim;
}

// Opens a regular file as the one file it is, in the format its content shows; none when the
// format is not one of the media containers above, its tables claim more than it holds, or the
// file cannot be read.
AVFormatContext* open_one_file(const fs::path& file, Interrupt& interrupt) {
  const Detected detected = detect(file, interrupt);
  if (!detected.format || !listed(detected.format, kMediaFormats)) return nullptr;
  if (short_name(detected.format) == "mov" && overclaimed(file)) return nullptr;
  AVFormatContext* ctx = avformat_alloc_context();
  if (!ctx) return nullptr;
  ctx->interrupt_callback = AVIOInterruptCB{&interrupted, &interrupt};
  AVDictionary* options = one_file_options();
  const int opened = avformat_open_input(&ctx, file_url(file).c_str(), detected.format, &options);  // frees ctx
  av_dict_free(&options);
  return opened < 0 ? nullptr : ctx;
}

struct Closer {
  AVFormatContext* ctx;
  ~Closer() {
    if (ctx) avformat_close_input(&ctx);
  }
};

constexpr std::chrono::seconds kProbeLimit{60};

// How much more address space a reading child may take than this process holds when it starts.
constexpr std::uint64_t kReadingAddressSpace = 1ull << 30;

std::uint64_t address_space_now() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[128] = {};
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return 0;
  return std::strtoull(buffer, nullptr, 10) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `read` in a child of this process and answers what it wrote. A file made to hurt makes its
// reader take gigabytes and seconds before it gives up (tables of tens of millions of samples in a
// few hundred bytes); the child fails its allocation past its own 1 GiB instead, and is ended at
// once on a stop of the call or past the deadline. None when it failed, was ended, or answered
// nothing. The child is this process copied, libav loaded and all: starting a program to read the
// facts took longer than a short clip's whole conversion.
std::optional<std::string> read_in_child(const std::function<std::optional<std::string>()>& read,
                                         std::chrono::steady_clock::time_point deadline,
                                         const CancelGuardPtr& guard) {
  // Loaded here, once, so that every child has it already.
  libav_ready();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t parent = ::getpid();
  pid_t child = -1;
  {
    std::lock_guard lock(libav_mutex);
    child = ::fork();
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    // Nothing of this process's stays open in the child but its answer: another child's pipe
    // held here would not see its end. The sources are reached through this process's own
    // descriptors by their /proc paths.
    ::close(pipe_fds[0]);
    const int answer = ::fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 3);
    if (answer < 0) ::_exit(1);
    ::syscall(SYS_close_range, 3u, static_cast<unsigned>(answer) - 1, 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(answer) + 1, ~0u, 0u);
    pipe_fds[1] = answer;
    // It answers through its pipe alone. This program's own output is the call's answer, and a
    // library this child cannot load ends it with an answer of its own on that output: a second
    // answer to the one call, beside the one this program still gives.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) ::_exit(1);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0) {
      const std::uint64_t wanted = address_space_now() + kReadingAddressSpace;
      if (limit.rlim_max == RLIM_INFINITY || wanted < limit.rlim_max) limit.rlim_max = wanted;
      limit.rlim_cur = limit.rlim_max;
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(1);
    }
    std::optional<std::string> out;
    try {
      out = read();
    } catch (...) {
    }
    if (!out) ::_exit(1);
    for (std::size_t done = 0; done < out->size();) {
      const ssize_t n = ::write(pipe_fds[1], out->data() + done, out->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  if (child < 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string text;
  bool ended = false;
  for (;;) {
    if ((guard && guard->is_cancelled()) || std::chrono::steady_clock::now() >= deadline) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    const int rc = ::poll(&p, 1, 50);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

bool regular(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The report of a file the libraries can open: what ffprobe writes for
// "format=duration,bit_rate:stream=codec_type,codec_name,width,height" (the format's numbers as
// texts, as ffprobe writes them; fields ffprobe leaves out, left out).
std::optional<json> read_report(const fs::path& file, const CancelGuardPtr& guard, bool bit_rate) {
  Interrupt interrupt{std::chrono::steady_clock::now() + kProbeLimit, guard.get()};
  Closer close{open_one_file(file, interrupt)};
  AVFormatContext* ctx = close.ctx;
  if (!ctx) return std::nullopt;
  if (avformat_find_stream_info(ctx, nullptr) < 0) return std::nullopt;
  json format = json::object();
  if (ctx->duration != AV_NOPTS_VALUE) {
    format["duration"] = fmt::format("{:.6f}", static_cast<double>(ctx->duration) / AV_TIME_BASE);
  }
  if (bit_rate && ctx->bit_rate > 0) format["bit_rate"] = fmt::format("{}", ctx->bit_rate);
  json streams = json::array();
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVCodecParameters* par = ctx->streams[i]->codecpar;
    json s = json::object();
    if (const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id)) s["codec_name"] = d->name;
    if (const char* type = av_get_media_type_string(par->codec_type)) s["codec_type"] = type;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      s["width"] = par->width;
      s["height"] = par->height;
    }
    streams.push_back(std::move(s));
  }
  json report = json::object();
  report["streams"] = std::move(streams);
  if (!format.empty()) report["format"] = std::move(format);
  return report;
}

}  // namespace

std::optional<json> probe_report(const fs::path& file, const std::optional<std::string>& ffprobe,
                                 const CancelGuardPtr& guard, bool bit_rate, bool need_success) {
  if (!ffprobe) return std::nullopt;
  // A regular file is read here, in a child of ours. Anything else (a pipe, a device) may block a
  // reader that no deadline reaches, so it goes to ffprobe under the runner, as before.
  if (regular(file)) {
    if (guard && guard->is_cancelled()) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
    auto text = read_in_child([&]() -> std::optional<std::string> {
      auto report = read_report(file, guard, bit_rate);
      if (!report) return std::nullopt;
      return report->dump();
    }, deadline, guard);
    if (!text) return std::nullopt;
    json report = json::parse(*text, nullptr, false);
    if (report.is_discarded()) return std::nullopt;
    return report;
  }
  std::vector<std::string> args = {"-v", "error"};
  for (auto& a : media_input_options(std::nullopt)) args.push_back(std::move(a));
  args.insert(args.end(), {"-show_entries",
                           bit_rate ? "format=duration,bit_rate:stream=codec_type,codec_name,width,height"
                                    : "format=duration:stream=codec_type,codec_name,width,height",
                           "-of", "json", file_url(file)});
  auto run = programs::run_with_env(*ffprobe, args, {}, kProbeLimit, guard, [] { return true; }, programs::Memory::Engine);
  if (!run || (need_success && run->code != 0)) return std::nullopt;
  json report = json::parse(run->stdout_text, nullptr, false);
  if (report.is_discarded()) return std::nullopt;
  return report;
}

namespace {

// The two containers most sources come in, told from their first bytes exactly as libav's probe
// tells them (each with the highest score it gives, which no list format reaches on the same
// bytes), so a clip in one of them goes to ffmpeg without libav first being loaded here: that
// alone is some 135 libraries, longer than converting a short clip. Anything else, or anything in
// doubt, goes to libav's own probe.
// - ISO media (MP4, QuickTime, 3GP, M4A): a first box "ftyp" with its brand, not a JPEG 2000 or
//   JPEG XL picture (libav scores those low); never behind an ID3 tag, which libav skips first.
// - Matroska and WebM: an EBML header of known length, wholly read, naming either document type.
std::optional<std::string> told_by_first_bytes(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  unsigned char b[2048];
  std::size_t n = 0;
  while (n < sizeof b) {
    const ssize_t got = ::read(fd, b + n, sizeof b - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<std::size_t>(got);
  }
  ::close(fd);
  const auto at = [&](std::size_t i, std::string_view s) {
    return n >= i + s.size() && std::memcmp(b + i, s.data(), s.size()) == 0;
  };
  if (n >= 16 && at(4, "ftyp") && !at(0, "ID3") && !at(8, "jp2 ") && !at(8, "jxl ")) {
    const std::uint32_t size =
        (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    if (size >= 16) return "mov";
    return std::nullopt;
  }
  if (n >= 5 && at(0, "\x1A\x45\xDF\xA3")) {
    // The header's length: a variable-length number of at most 8 bytes.
    std::size_t width = 1;
    unsigned mask = 0x80;
    while (width <= 8 && !(b[4] & mask)) {
      ++width;
      mask >>= 1;
    }
    if (width > 8 || n < 4 + width) return std::nullopt;
    std::uint64_t length = b[4] & (mask - 1);
    for (std::size_t i = 1; i < width; ++i) length = (length << 8) | b[4 + i];
    if (length + 1 == (std::uint64_t{1} << (7 * width))) return std::nullopt;  // of unknown length
    if (length > n - 4 - width) return std::nullopt;
    const std::string_view header(reinterpret_cast<const char*>(b) + 4 + width, length);
    if (header.find("matroska") != std::string_view::npos || header.find("webm") != std::string_view::npos)
      return "matroska";
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The refusal of a file whose sample tables claim more than it can hold.
std::string overclaimed_text(const fs::path& file, const SampleClaim& claim) {
  const std::string name = velora_tools::args::shown_path(file.filename().native());
  if (claim.tables_overfull) {
    return fmt::format(
        "{} испорчен или подделан: его таблица сэмплов заявляет больше записей, чем в ней помещается; такой не перевожу",
        name);
  }
  const std::uint64_t size = size_or_zero(file);
  return fmt::format(
      "{} испорчен или подделан: его таблицы заявляют {} сэмплов, а в файле в {} их поместится не больше {}; такой не "
      "перевожу",
      name, claim.samples, size_text(size), size);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> media_source_format(const fs::path& file,
                                                                           const CancelGuardPtr& guard) {
  if (!regular(file)) return std::nullopt;
  if (auto told = told_by_first_bytes(file)) {
    if (*told == "mov") {
      if (auto claim = overclaimed(file)) return std::unexpected(overclaimed_text(file, *claim));
    }
    return told;
  }
  Interrupt interrupt{std::chrono::steady_clock::now() + kProbeLimit, guard.get()};
  const Detected detected = [&] {
    std::lock_guard lock(libav_mutex);
    return detect(file, interrupt);
  }();
  if (!detected.format) return std::nullopt;
  const std::string name = velora_tools::args::shown_path(file.filename().native());
  if (listed(detected.format, kReferenceFormats)) {
    return std::unexpected(fmt::format(
        "{} — это не медиафайл, а список ссылок на другие файлы ({}); такие списки не открываю: по ссылкам "
        "можно прочитать что угодно на диске. Переведи сами файлы, на которые он ссылается",
        name, short_name(detected.format)));
  }
  if (!listed(detected.format, kMediaFormats)) {
    return std::unexpected(fmt::format("{} не похож на видео или звук: внутри формат {}, такой не перевожу", name,
                                       short_name(detected.format)));
  }
  if (short_name(detected.format) == "mov") {
    if (auto claim = overclaimed(file)) return std::unexpected(overclaimed_text(file, *claim));
  }
  return short_name(detected.format);
}

std::vector<std::string> media_input_options(const std::optional<std::string>& format) {
  std::vector<std::string> a = {"-protocol_whitelist", "file"};
  if (format) {
    a.insert(a.end(), {"-format_whitelist", kMediaFormats, "-f", *format});
    // A picture is the one picture named, never the first of a numbered or wildcard sequence.
    if (*format == "image2") a.insert(a.end(), {"-pattern_type", "none"});
  } else {
    // ffmpeg probes by itself: the picture sequence reader is left out altogether.
    std::string list = kMediaFormats;
    list.erase(list.rfind(",image2"));
    a.insert(a.end(), {"-format_whitelist", list});
  }
  return a;
}

std::optional<bool> has_media_frames(const fs::path& file, const CancelGuardPtr& guard) {
  if (!regular(file)) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
  auto answer = read_in_child([&]() -> std::optional<std::string> {
    Interrupt interrupt{deadline, guard.get()};
    Closer close{open_one_file(file, interrupt)};
    if (!close.ctx) return std::nullopt;
    AVPacket* packet = av_packet_alloc();
    if (!packet) return std::nullopt;
    const int read = av_read_frame(close.ctx, packet);
    av_packet_free(&packet);
    if (read == AVERROR_EOF) return "0";
    if (read < 0) return std::nullopt;
    return "1";
  }, deadline, guard);
  if (!answer) return std::nullopt;
  return *answer == "1";
}

}  // namespace velora_lib::convert_file
