// The complete ffmpeg argument list of every conversion run: a pure function of the request.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "velora_lib/convert_file.hpp"

namespace velora_lib::convert_file {

namespace {

bool one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string fit_filter(std::uint32_t side) {
  return fmt::format("scale='if(gt(iw,ih),min({0},iw),-2)':'if(gt(iw,ih),-2,min({0},ih))'", side);
}

bool audio_target(std::string_view target) {
  return one_of(target, {"mp3", "m4a", "aac", "wav", "ogg", "oga", "aif", "wma", "flac", "opus", "aiff"});
}

bool size_known(const std::optional<MediaInfo>& media) { return media && media->width && media->height; }

// The frame a video encoder is given, held to kMaxVideoSide on its long side: an encoder keeps
// dozens of frames in work, and a source of a few kilobytes may have a canvas of many thousand
// pixels a side (a picture of one changed pixel a frame). `vf` is the filter the branch already
// has (or empty); the bound follows it when the source's size is beyond it or unknown.
void bounded_frame(std::vector<std::string>& a, const std::string& vf, const std::optional<MediaInfo>& media) {
  const bool beyond = size_known(media) && std::max(*media->width, *media->height) > kMaxVideoSide;
  std::string chain = vf;
  if (beyond || !size_known(media)) chain += (chain.empty() ? "" : ",") + fit_filter(kMaxVideoSide);
  if (!chain.empty()) a.insert(a.end(), {"-vf", chain});
}

void fast_start(std::vector<std::string>& a, std::string_view target) {
  if (one_of(target, {"mp4", "m4v", "mov"})) {
    a.emplace_back("-movflags");
    a.emplace_back("+faststart");
  }
}

}  // namespace

std::string escape_percent(std::string_view path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

bool encodes_video(std::string_view target, Action action) {
  return !audio_target(target) && action != Action::ExtractAudio && target != "gif" && action != Action::Frames &&
         kind_of(target) != FileKind::Image;
}

bool ffmpeg_args_use_media(std::string_view target, Action action, const Options& o) {
  // A cut's start is checked against the length; a compression sizes from the length and height;
  // a video's frame is held to kMaxVideoSide from the source's size (and keeps under the source's
  // bit rate, except in AVI and WebM).
  if (action == Action::Compress || (action == Action::Cut && o.start)) return true;
  return encodes_video(target, action);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_beyond_bound(const std::optional<MediaInfo>& media,
                                                                          const Options& o) {
  if (!media || !media->width || !media->height) return std::nullopt;
  const std::uint32_t side = std::max(*media->width, *media->height);
  const std::uint32_t asked = o.max_side ? *o.max_side : side;
  if (side <= kMaxVideoSide || asked <= kMaxVideoSide) return std::nullopt;
  return std::make_pair(*media->width, *media->height);
}

std::expected<std::vector<std::string>, std::string> ffmpeg_args(const fs::path& input, const std::string& output,
                                                                std::string_view target, double share, Action action,
                                                                const Options& o,
                                                                const std::optional<MediaInfo>& media) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin", "-n"};
  if (action == Action::Cut && o.start) {
    a.emplace_back("-ss");
    a.push_back(seconds_arg(*o.start));
  }
  a.emplace_back("-i");
  a.push_back(input.string());
  if (action == Action::Cut) {
    if (!o.start && !o.end) return std::unexpected(std::string("Для cut нужны options.start и/или options.end (секунды или 00:01:05)"));
    if (o.end && !o.start) {
      a.emplace_back("-t");
      a.push_back(seconds_arg(*o.end));
    } else if (o.start && o.end) {
      if (!(*o.end > *o.start)) return std::unexpected(std::string("end должен быть позже start"));
      a.emplace_back("-t");
      a.push_back(seconds_arg(*o.end - *o.start));
    }
    // From a start at or past the end ffmpeg writes a file without a single frame and calls it done.
    if (o.start && media && media->duration && *o.start >= *media->duration) {
      return std::unexpected(fmt::format("Отрезок начинается с {} с, а ролик длится {} с — вырезать нечего",
                                         seconds_arg(*o.start), seconds_arg(std::round(*media->duration * 100.0) / 100.0)));
    }
  }
  // Plain values with flags (not optionals): gcc 12 cannot see through the optionals here.
  const bool has_duration = media && media->duration;
  const double duration = has_duration ? *media->duration : 0;
  const bool has_height = media && media->height;
  const std::uint32_t height = has_height ? *media->height : 0;

  if (audio_target(target) || action == Action::ExtractAudio) {
    a.emplace_back("-vn");
    if (action == Action::Compress && o.target_mb && has_duration && duration > 0) {
      double r = share * (*o.target_mb * 1048576.0 * 8.0 / 1000.0 / duration) * 0.95;
      r = std::clamp(r, 32.0, 320.0);
      a.insert(a.end(), {"-c:a", "libmp3lame", "-b:a", fmt::format("{}k", static_cast<unsigned>(r))});
    } else if (target == "mp3") {
      a.insert(a.end(), {"-c:a", "libmp3lame", "-q:a", "2"});
    } else if (target == "m4a" || target == "aac") {
      a.insert(a.end(), {"-c:a", "aac", "-b:a", "192k"});
    } else if (target == "wav") {
      a.insert(a.end(), {"-c:a", "pcm_s16le"});
    } else if (target == "aif" || target == "aiff") {
      a.insert(a.end(), {"-c:a", "pcm_s16be"});
    } else if (target == "flac") {
      a.insert(a.end(), {"-c:a", "flac"});
    } else if (target == "ogg" || target == "oga") {
      a.insert(a.end(), {"-c:a", "libvorbis", "-q:a", "5"});
    } else if (target == "opus") {
      a.insert(a.end(), {"-c:a", "libopus", "-b:a", "96k"});
    } else if (target == "wma") {
      a.insert(a.end(), {"-c:a", "wmav2", "-b:a", "192k"});
    } else {
      return std::unexpected(fmt::format("Звук в .{} не пишу: mp3, m4a, wav, flac, ogg, opus", target));
    }
  } else if (target == "gif") {
    std::uint32_t w = o.width ? *o.width : o.max_side ? *o.max_side : 480;
    double f = o.fps ? *o.fps : 10;
    a.insert(a.end(), {"-vf",
                       fmt::format("fps={},scale='min({},iw)':-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]"
                                   "paletteuse",
                                   seconds_arg(f), w),
                       "-loop", "0", "-an"});
  } else if (action == Action::Frames) {
    a.insert(a.end(), {"-vf", fmt::format("fps={}", seconds_arg(o.fps ? *o.fps : 1))});
    if (target == "jpg" || target == "jpeg") a.insert(a.end(), {"-q:v", "2"});
  } else if (kind_of(target) == FileKind::Image) {
    if (o.max_side) a.insert(a.end(), {"-vf", fit_filter(*o.max_side)});
    if (target == "jpg" || target == "jpeg") a.insert(a.end(), {"-q:v", "2"});
    else if (target == "webp")
      a.insert(a.end(), {"-c:v", "libwebp", "-quality", std::to_string(o.quality ? *o.quality : 80)});
    a.insert(a.end(), {"-frames:v", "1"});
  } else if (action == Action::Compress && !o.target_mb) {
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "medium", "-crf", "28", "-pix_fmt", "yuv420p", "-c:a", "aac",
                       "-b:a", "96k"});
    std::string vf;
    if (!has_height || height > 720) vf = "scale=-2:'min(720,ih)'";
    bounded_frame(a, vf, media);
    fast_start(a, target);
  } else if (action == Action::Compress) {
    if (!has_duration) return std::unexpected(std::string("Не удалось узнать длительность ролика — сжать до размера нечем"));
    auto b = budget(*o.target_mb, duration, share);
    if (!b) return std::unexpected(b.error());
    const std::uint64_t v = b->video_kbps;
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "medium", "-b:v", fmt::format("{}k", v), "-maxrate",
                       fmt::format("{}k", v * 6 / 5), "-bufsize", fmt::format("{}k", v * 2), "-pix_fmt", "yuv420p",
                       "-c:a", "aac", "-b:a", fmt::format("{}k", b->audio_kbps)});
    std::string vf;
    if (b->max_height && (!has_height || height > *b->max_height)) vf = fmt::format("scale=-2:{}", *b->max_height);
    bounded_frame(a, vf, media);
    fast_start(a, target);
  } else {
    if (target == "avi") {
      a.insert(a.end(), {"-c:v", "mpeg4", "-q:v", "5", "-c:a", "libmp3lame", "-q:a", "4"});
    } else if (target == "webm") {
      // Constant quality as before (CRF 32). libvpx caps "good" at speed 5, and even there a 1080p
      // clip takes about four times its length of processor time, so on a two-core machine a long
      // clip would run far past the limit. "realtime" at speed 6 does about a third of that work
      // (about 1.1x the clip's length on two cores) for a barely lower SSIM (0.975 against 0.977)
      // and about half as many bytes again, since it gives up the look-ahead frames. The thread
      // count is left to ffmpeg, which takes the processors it may run on; row-mt lets libvpx split
      // each frame's rows (over its default tile columns) between them.
      a.insert(a.end(), {"-c:v", "libvpx-vp9", "-crf", "32", "-b:v", "0", "-deadline", "realtime", "-cpu-used", "6",
                         "-row-mt", "1", "-c:a", "libopus", "-b:a", "96k"});
    } else {
      a.insert(a.end(), {"-c:v", "libx264", "-preset", "medium", "-crf", "23", "-pix_fmt", "yuv420p", "-c:a", "aac",
                         "-b:a", "128k"});
      if (media && media->kbps) {
        std::uint64_t m = std::max<std::uint64_t>(static_cast<std::uint64_t>(*media->kbps) * 11 / 10, 600);
        a.insert(a.end(), {"-maxrate", fmt::format("{}k", m), "-bufsize", fmt::format("{}k", 2 * m)});
      }
    }
    std::string vf;
    if (o.max_side) {
      vf = fit_filter(std::min(*o.max_side, kMaxVideoSide));
    } else {
      const bool beyond = size_known(media) && std::max(*media->width, *media->height) > kMaxVideoSide;
      if (beyond || !size_known(media)) vf = fit_filter(kMaxVideoSide);
      // A picture may have odd sides, which the encoder cannot take.
      if (extension(input) == "gif" && !beyond) vf += (vf.empty() ? "" : ",") + std::string("scale=trunc(iw/2)*2:trunc(ih/2)*2");
    }
    if (!vf.empty()) a.insert(a.end(), {"-vf", vf});
    fast_start(a, target);
  }
  a.push_back(output);
  return a;
}

}  // namespace velora_lib::convert_file
