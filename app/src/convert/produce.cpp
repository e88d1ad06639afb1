// The engine step of one conversion job: names the output, builds the engine's command line, runs
// it under the engine's time limit and returns the files it left in the work folder.

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "velora_base/text.hpp"
#include "velora_lib/convert_file.hpp"
#include "velora_lib/programs.hpp"

namespace velora_lib::convert_file {

namespace text = velora_base::text;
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
  if (!ffprobe) return std::nullopt;
  auto run = programs::run_with_env(
      *ffprobe,
      {"-v", "error", "-show_entries", "format=duration,bit_rate:stream=codec_type,codec_name,width,height", "-of",
       "json", input.string()},
      {}, std::chrono::seconds(60), guard, [] { return true; });
  if (!run || run->code != 0) return std::nullopt;
  json report = json::parse(run->stdout_text, nullptr, false);
  if (report.is_discarded()) return std::nullopt;
  return media_info(report);
}

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// A private folder in the system's temporary folder, removed when this goes.
struct TempFolder {
  fs::path path;
  explicit TempFolder(const std::string& prefix) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    path = dir / (prefix + uuid_hex());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::expected<std::vector<fs::path>, std::string> run_ffmpeg(const std::string& program,
                                                             const std::optional<std::string>& ffprobe,
                                                             const fs::path& input, const fs::path& work,
                                                             const fs::path& out, std::string_view target,
                                                             Action action, const Options& o,
                                                             const CancelGuardPtr& guard) {
  auto media = probe(ffprobe, input, guard);
  double limit = ffmpeg_limit_seconds(media ? media->duration : std::nullopt);
  // ffmpeg's picture writer reads "%" as a frame-number pattern. The numbered frames take it
  // escaped ("%%" stands for one "%" once the name holds a pattern); a single picture, whose name
  // holds no pattern, is written under a neutral name and renamed, since "%%" would stay doubled.
  if (action == Action::Frames) {
    std::string pattern = escape_percent((work / stem(input)).string()) + fmt::format("_%03d.{}", target);
    auto args = ffmpeg_args(input, pattern, target, 1.0, action, o, media);
    if (!args) return std::unexpected(args.error());
    auto run = programs::run_engine(Engine::Ffmpeg, program, *args, duration<double>(limit), guard);
    if (!run) return std::unexpected(run.error());
    return collect(work);
  }
  const bool neutral = kind_of(target) == FileKind::Image && out.string().find('%') != std::string::npos;
  // The folders above may hold a "%" too, so the neutral name lives in a private temporary folder.
  std::optional<TempFolder> still;
  fs::path written = out;
  if (neutral) {
    still.emplace("velora-still-");
    std::error_code ec;
    fs::create_directories(still->path, ec);
    if (ec) return std::unexpected(fmt::format("Не удалось создать временную папку в {}: {}",
                                               still->path.parent_path().string(), ec.message()));
    written = still->path / fmt::format("picture.{}", target);
  }
  auto args = ffmpeg_args(input, written.string(), target, 1.0, action, o, media);
  if (!args) return std::unexpected(args.error());
  auto run = programs::run_engine(Engine::Ffmpeg, program, *args, duration<double>(limit), guard);
  if (!run) return std::unexpected(run.error());
  if (neutral) {
    std::error_code ec;
    fs::rename(written, out, ec);
    if (ec) {
      // Another file system: copy, then the temporary folder goes with its copy.
      ec.clear();
      fs::copy_file(written, out, ec);
    }
  }
  if (action == Action::Compress && o.target_mb) {
    const double allowed = *o.target_mb * 1048576.0 * 1.05;
    if (static_cast<double>(size_or_zero(out)) > allowed) {
      std::error_code ec;
      fs::remove(out, ec);
      auto again = ffmpeg_args(input, out.string(), target, 0.8, action, o, media);
      if (!again) return std::unexpected(again.error());
      auto second = programs::run_engine(Engine::Ffmpeg, program, *again, duration<double>(limit), guard);
      if (!second) return std::unexpected(second.error());
    }
  }
  return one_file(Engine::Ffmpeg, out);
}

// Pictures into one PDF. Debian's ImageMagick is not allowed to write PDF, so it makes one page
// picture per input (in a private temporary folder, whose name holds no "%" ImageMagick could read
// as a pattern) and the PDF is written here.
std::expected<std::vector<fs::path>, std::string> magick_pdf(const std::string& program,
                                                             const std::vector<fs::path>& inputs, const fs::path& out,
                                                             const Options& o, const CancelGuardPtr& guard) {
  TempFolder pages("velora-pages-");
  std::vector<fs::path> pictures;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string ext = extension(inputs[i]);
    const bool jpeg = ext == "jpg" || ext == "jpeg";
    fs::path dir = pages.path / fmt::format("{:04}", i);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("Не удалось создать временную папку в {}: {}", pages.path.string(),
                                               ec.message()));
    // Every frame of a multi-page picture becomes a page, numbered by ImageMagick.
    fs::path pattern = dir / (jpeg ? "p-%04d.jpg" : "p-%04d.png");
    auto args = magick_args({inputs[i]}, pattern, jpeg ? "jpg" : "png", o);
    // Every frame is a page: no first-frame selector here, unlike a conversion into one picture.
    args.front() = inputs[i].string();
    auto run = programs::run_engine(Engine::Magick, program, args, duration<double>(300), guard);
    if (!run) return std::unexpected(run.error());
    auto made = collect(dir);
    if (!made) return std::unexpected(one_file_missing(Engine::Magick));
    pictures.insert(pictures.end(), made->begin(), made->end());
  }
  auto written = pictures_to_pdf(pictures, out);
  if (!written) return std::unexpected(written.error());
  return one_file(Engine::Magick, out);
}

std::expected<std::vector<fs::path>, std::string> run_browser(const std::string& program, const fs::path& input,
                                                              const fs::path& out, const CancelGuardPtr& guard) {
  TempFolder profile("velora-edge-");
  std::vector<std::string> args = {"--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                                   "--no-pdf-header-footer"};
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.push_back("--user-data-dir=" + profile.path.string());
  args.push_back("--print-to-pdf=" + out.string());
  args.push_back(page_address(input.string()));
  auto run = programs::run_engine(Engine::HeadlessBrowser, program, args, duration<double>(180), guard);
  if (!run) return std::unexpected(run.error());
  return one_file(Engine::HeadlessBrowser, out);
}

}  // namespace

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

std::expected<std::vector<fs::path>, std::string> produce(Engine engine, const std::string& program,
                                                          const std::optional<std::string>& ffprobe,
                                                          const std::vector<fs::path>& inputs, const fs::path& work,
                                                          std::string_view target_view, Action action,
                                                          const Options& o, const CancelGuardPtr& guard) {
  const std::string target(target_view);
  const fs::path out = work / fmt::format("{}.{}", output_name(inputs, target, action, o), target);
  const fs::path& input = inputs.front();
  auto run = [&](const std::vector<std::string>& args, double seconds) {
    return programs::run_engine(engine, program, args, duration<double>(seconds), guard);
  };
  switch (engine) {
    case Engine::Ffmpeg: return run_ffmpeg(program, ffprobe, input, work, out, target, action, o, guard);
    case Engine::Magick: {
      if (target == "pdf") return magick_pdf(program, inputs, out, o, guard);
      // ImageMagick reads "%d" anywhere in the output path as a frame number: a path with "%" is
      // written under a neutral name in a private temporary folder and moved.
      if (out.string().find('%') == std::string::npos) {
        auto r = run(magick_args(inputs, out, target, o), 300);
        if (!r) return std::unexpected(r.error());
        return one_file(engine, out);
      }
      TempFolder neutral("velora-picture-");
      std::error_code ec;
      fs::create_directories(neutral.path, ec);
      if (ec) return std::unexpected(fmt::format("Не удалось создать временную папку в {}: {}",
                                                 neutral.path.parent_path().string(), ec.message()));
      const fs::path written = neutral.path / fmt::format("picture.{}", target);
      auto r = run(magick_args(inputs, written, target, o), 300);
      if (!r) return std::unexpected(r.error());
      fs::rename(written, out, ec);
      if (ec) {
        ec.clear();
        fs::copy_file(written, out, ec);
      }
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
      std::vector<std::string> a = {"-r", std::to_string(o.dpi ? *o.dpi : 150)};
      if (target == "jpg" || target == "jpeg") a.insert(a.end(), {"-jpeg", "-jpegopt", "quality=90"});
      else if (target == "tif" || target == "tiff") a.emplace_back("-tiff");
      else a.emplace_back("-png");
      a.push_back(input.string());
      a.push_back((work / stem(input)).string());
      auto r = run(a, 600);
      if (!r) return std::unexpected(r.error());
      return collect(work);
    }
    case Engine::EbookConvert: {
      auto r = run({input.string(), out.string()}, 900);
      if (!r) return std::unexpected(r.error());
      return one_file(engine, out);
    }
    case Engine::Pandoc: {
      std::vector<std::string> a = {input.string(), "-o", out.string()};
      if (target == "htm" || target == "html") a.emplace_back("--standalone");
      auto r = run(a, 180);
      if (!r) return std::unexpected(r.error());
      return one_file(engine, out);
    }
    case Engine::HeadlessBrowser: return run_browser(program, input, out, guard);
    case Engine::Ddjvu: {
      auto r = run({target == "pdf" ? "-format=pdf" : "-format=tiff", input.string(), out.string()}, 1200);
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

}  // namespace velora_lib::convert_file
