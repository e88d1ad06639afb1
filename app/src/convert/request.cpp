// convert_file's front half: reading the request, telling a file's kind from its extension, and
// the routing table that picks an engine, a program to install, or a refusal.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "velora_base/decimal.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/convert_file.hpp"
#include "velora_tools/args.hpp"

namespace velora_lib::convert_file {

namespace text = velora_base::text;

namespace {

bool one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}
bool one_of(std::string_view v, const std::vector<std::string_view>& list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

const std::vector<std::string_view> kMediaTargets = {
    "mp4", "m4v", "mov", "mkv", "avi", "mp3", "m4a", "aac", "wav", "ogg", "oga", "aif", "wma", "gif", "webm", "flac",
    "opus", "aiff"};
const std::vector<std::string_view> kAfconvertTargets = {"m4a", "aac", "wav", "aif",
                                                                       "caf", "aiff", "flac"};

std::optional<std::uint32_t> whole(const json& value) {
  auto n = number(value);
  if (!n) return std::nullopt;
  double r = std::round(*n);  // half away from zero
  r = std::clamp(r, 0.0, 4294967295.0);
  auto v = static_cast<std::uint32_t>(r);
  if (v == 0) return std::nullopt;
  return v;
}

std::optional<double> parse_double(std::string_view s) {
  std::string t(text::trim(s));
  if (t.empty()) return std::nullopt;
  // "inf" and "nan" parse; the finite checks of the callers drop them.
  return velora_base::parse_decimal(t);
}

std::string commas_to_points(std::string s) {
  std::replace(s.begin(), s.end(), ',', '.');
  return s;
}

}  // namespace

std::string_view action_name(Action action) {
  switch (action) {
    case Action::Convert: return "convert";
    case Action::Compress: return "compress";
    case Action::Cut: return "cut";
    case Action::ExtractAudio: return "extract_audio";
    case Action::Frames: return "frames";
    case Action::Merge: return "merge";
    case Action::Resize: return "resize";
  }
  return "convert";
}

std::string_view title(Engine engine) {
  switch (engine) {
    case Engine::Ffmpeg: return "FFmpeg";
    case Engine::Magick: return "ImageMagick";
    case Engine::WindowsCodecs: return "кодеки изображений Windows";
    case Engine::Sips: return "sips (macOS)";
    case Engine::Pdftoppm: return "Poppler (pdftoppm)";
    case Engine::EbookConvert: return "Calibre (ebook-convert)";
    case Engine::Pandoc: return "Pandoc";
    case Engine::SevenZip: return "7-Zip";
    case Engine::Tar: return "bsdtar";
    case Engine::HeadlessBrowser: return "браузер без окна";
    case Engine::Ddjvu: return "DjVuLibre (ddjvu)";
    case Engine::Afconvert: return "afconvert (macOS)";
  }
  return "";
}

std::string_view binary(Engine engine) {
  switch (engine) {
    case Engine::Ffmpeg: return "ffmpeg";
    case Engine::Magick: return "magick";
    case Engine::WindowsCodecs: return "powershell";
    case Engine::Sips: return "sips";
    case Engine::Pdftoppm: return "pdftoppm";
    case Engine::EbookConvert: return "ebook-convert";
    case Engine::Pandoc: return "pandoc";
    case Engine::SevenZip: return "7z";
    // GNU tar cannot write 7z; libarchive's tar can.
    case Engine::Tar: return "bsdtar";
    case Engine::HeadlessBrowser: return "msedge";
    case Engine::Ddjvu: return "ddjvu";
    case Engine::Afconvert: return "afconvert";
  }
  return "";
}

FileKind kind_of(std::string_view ext_in) {
  std::string ext = text::lower(ext_in);
  if (one_of(ext, {"ts", "mp4", "m4v", "mov", "mkv", "avi", "wmv", "3gp", "flv", "mpg", "mts", "vob", "webm", "mpeg",
                   "m2ts"}))
    return FileKind::Video;
  if (one_of(ext, {"mp3", "wav", "ogg", "oga", "m4a", "aac", "wma", "amr", "aif", "caf", "opus", "flac", "aiff"}))
    return FileKind::Audio;
  if (one_of(ext, {"jpg", "png", "bmp", "gif", "tif", "psd", "svg", "ico", "jxr", "cr2", "cr3", "nef", "arw", "dng",
                   "raf", "orf", "rw2", "jpeg", "webp", "heic", "heif", "avif", "tiff"}))
    return FileKind::Image;
  if (ext == "pdf") return FileKind::Pdf;
  if (one_of(ext, {"fb2", "azw", "epub", "mobi", "azw3"})) return FileKind::Book;
  if (one_of(ext, {"md", "rst", "markdown"})) return FileKind::Markup;
  if (one_of(ext, {"htm", "html"})) return FileKind::Html;
  if (one_of(ext, {"djv", "djvu"})) return FileKind::Djvu;
  if (one_of(ext, {"doc", "rtf", "odt", "txt", "xls", "csv", "ods", "ppt", "odp", "docx", "docm", "xlsx", "xlsm",
                   "pptx"}))
    return FileKind::Office;
  if (one_of(ext, {"7z", "gz", "zip", "rar", "tar", "tgz"})) return FileKind::Archive;
  return FileKind::Other;
}

std::string extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return text::lower(text::repair_utf8(ext));
}

std::optional<double> number(const json& value) {
  std::optional<double> v;
  if (value.is_number()) v = value.get<double>();
  else if (value.is_string()) v = parse_double(commas_to_points(value.get<std::string>()));
  if (!v || !std::isfinite(*v) || *v <= 0) return std::nullopt;
  return v;
}

std::optional<double> parse_time(const json& value) {
  if (value.is_number()) {
    double v = value.get<double>();
    if (std::isfinite(v) && v >= 0) return v;
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string s = commas_to_points(std::string(text::trim(value.get<std::string>())));
  if (s.empty()) return std::nullopt;
  double total = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = s.find(':', start);
    std::string piece = s.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    auto v = parse_double(piece);
    if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
    total = total * 60 + *v;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return total;
}

std::vector<std::string> string_list(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    if (!e.is_string()) continue;
    std::string t(text::trim(e.get<std::string>()));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::expected<Action, std::string> read_action(const json& args) {
  auto it = args.find("action");
  if (it == args.end() || !it->is_string()) return Action::Convert;
  std::string a = text::lower(text::trim(it->get<std::string>()));
  if (a.empty() || a == "convert") return Action::Convert;
  if (a == "compress") return Action::Compress;
  if (a == "cut" || a == "trim") return Action::Cut;
  if (a == "extract_audio" || a == "audio") return Action::ExtractAudio;
  if (a == "frames") return Action::Frames;
  if (a == "merge") return Action::Merge;
  if (a == "resize") return Action::Resize;
  return std::unexpected(
      fmt::format("Неизвестное action: {}. Есть: convert, compress, cut, extract_audio, frames, merge, resize", a));
}

Options read_options(const json& args) {
  const json* nested = nullptr;
  if (auto it = args.find("options"); it != args.end() && it->is_object()) nested = &*it;
  auto lookup = [&](const char* key) -> const json* {
    if (nested) {
      if (auto it = nested->find(key); it != nested->end()) return &*it;
    }
    if (auto it = args.find(key); it != args.end()) return &*it;
    return nullptr;
  };
  Options o;
  if (auto v = lookup("target_mb")) o.target_mb = number(*v);
  if (auto v = lookup("start")) o.start = parse_time(*v);
  if (auto v = lookup("end")) o.end = parse_time(*v);
  if (auto v = lookup("max_side")) o.max_side = whole(*v);
  if (auto v = lookup("quality")) {
    o.quality = whole(*v);
    if (o.quality && *o.quality > 100) o.quality = 100;
  }
  if (auto v = lookup("fps")) o.fps = number(*v);
  if (auto v = lookup("width")) o.width = whole(*v);
  if (auto v = lookup("dpi")) o.dpi = whole(*v);
  return o;
}

std::expected<Request, std::string> read_request(const json& args_in) {
  static const json kEmpty = json::object();
  const json& args = args_in.is_object() ? args_in : kEmpty;
  Request r;
  auto action = read_action(args);
  if (!action) return std::unexpected(action.error());
  r.action = *action;
  r.options = read_options(args);

  std::vector<std::string> raw;
  if (auto it = args.find("paths"); it != args.end()) raw = string_list(*it);
  if (auto it = args.find("path"); it != args.end() && it->is_string()) {
    std::string p(text::trim(it->get<std::string>()));
    if (!p.empty()) raw.push_back(std::move(p));
  }
  for (const auto& p : raw) {
    auto abs = velora_tools::args::absolute(p);
    if (!abs) return std::unexpected(abs.error());
    r.inputs.push_back(*abs);
  }
  if (r.inputs.empty()) return std::unexpected(std::string("Нужен path — файл или папка (или paths — список файлов)"));
  for (const auto& p : r.inputs) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    // A file out of this user's reach is there all the same: only a missing one is "not found".
    if (ec && ec.value() != ENOENT && ec.value() != ENOTDIR) {
      return std::unexpected(system_failure(
          fmt::format("Не удалось прочитать {}", velora_tools::args::shown_path(p.native())), p, ec.value()));
    }
    if (ec || !fs::exists(st)) {
      return std::unexpected(fmt::format("Нет такого файла или папки: {}", velora_tools::args::shown_path(p.native())));
    }
    // Told from the entry alone: a pipe would hold whatever opened it until someone writes to it.
    if (!fs::is_regular_file(st) && !fs::is_directory(st)) return std::unexpected(not_a_file_text(p));
    if (!r.first_file && fs::is_regular_file(st)) r.first_file = p;
  }

  static const std::string kNeedFormat = "Нужен format — во что переводить (mp4, mp3, jpg, pdf, epub, 7z…)";
  if (auto it = args.find("format"); it != args.end() && it->is_string()) {
    std::string_view f = text::trim(it->get<std::string>());
    while (!f.empty() && f.front() == '.') f.remove_prefix(1);
    r.format = text::lower(f);
  }
  if (r.format.empty()) {
    switch (r.action) {
      case Action::Convert: return std::unexpected(kNeedFormat);
      case Action::Compress:
      case Action::Cut:
      case Action::Resize:
        if (r.first_file) r.format = extension(*r.first_file);
        if (r.format.empty()) return std::unexpected(kNeedFormat);
        break;
      case Action::ExtractAudio: r.format = "mp3"; break;
      case Action::Frames: r.format = "png"; break;
      case Action::Merge: r.format = "pdf"; break;
    }
  }
  if (auto it = args.find("output"); it != args.end() && it->is_string()) {
    std::string o(text::trim(it->get<std::string>()));
    if (!o.empty()) {
      auto abs = velora_tools::args::absolute(o);
      if (!abs) return std::unexpected(abs.error());
      r.output = *abs;
    }
  }
  return r;
}

Routing route(std::string_view src, std::string_view target, Action action,
              const std::function<bool(std::string_view)>& has) {
  const FileKind sk = kind_of(src);
  const FileKind tk = kind_of(target);
  const bool av = sk == FileKind::Video || sk == FileKind::Audio;
  switch (action) {
    case Action::Compress:
    case Action::Cut:
      if (!av) return Routing::refuse("Сжимать и резать умею видео и аудио; картинку уменьши action resize, PDF сжать нечем");
      return has("ffmpeg") ? Routing::use(Engine::Ffmpeg) : Routing::install("ffmpeg");
    case Action::ExtractAudio:
      if (!av) return Routing::refuse("Звук достаётся из видео и аудио");
      if (has("ffmpeg")) return Routing::use(Engine::Ffmpeg);
      if (one_of(target, kAfconvertTargets) && has("afconvert")) return Routing::use(Engine::Afconvert);
      return Routing::install("ffmpeg");
    case Action::Frames:
      if (sk != FileKind::Video) return Routing::refuse("Кадры достаются из видео");
      return has("ffmpeg") ? Routing::use(Engine::Ffmpeg) : Routing::install("ffmpeg");
    case Action::Merge:
      if (sk == FileKind::Image && target == "pdf") {
        return has("magick") ? Routing::use(Engine::Magick) : Routing::install("imagemagick");
      }
      if (sk == FileKind::Pdf) return Routing::refuse("Объединить PDF — pdf_pages с операцией merge");
      return Routing::refuse("Склеиваю только картинки в один PDF");
    case Action::Convert:
    case Action::Resize:
      break;
  }
  const std::string no_way = fmt::format("Из .{} в .{} не переводится", src, target);
  static const std::string kOffice = "Офисные документы, таблицы и презентации переводит convert_document";
  switch (sk) {
    case FileKind::Video:
    case FileKind::Audio:
      if (one_of(target, kMediaTargets)) {
        if (sk == FileKind::Audio && tk == FileKind::Video) return Routing::refuse("Из звука видео не сделать");
        if (has("ffmpeg")) return Routing::use(Engine::Ffmpeg);
        if (tk == FileKind::Audio && one_of(target, kAfconvertTargets) && has("afconvert"))
          return Routing::use(Engine::Afconvert);
        return Routing::install("ffmpeg");
      }
      if (sk == FileKind::Video && tk == FileKind::Image)
        return Routing::refuse("Кадры из видео — convert_file с action: frames (options.fps — сколько кадров в секунду)");
      return Routing::refuse(no_way);
    case FileKind::Image:
      if (target == "pdf") {
        if (has("magick")) return Routing::use(Engine::Magick);
        if (has("sips")) return Routing::use(Engine::Sips);
        return Routing::install("imagemagick");
      }
      if (src == "gif" && tk == FileKind::Video) {
        return has("ffmpeg") ? Routing::use(Engine::Ffmpeg) : Routing::install("ffmpeg");
      }
      if (tk == FileKind::Image) {
        if (has("magick")) return Routing::use(Engine::Magick);
        if (one_of(target, {"jpg", "png", "tif", "gif", "bmp", "jpeg", "heic", "tiff"}) && has("sips"))
          return Routing::use(Engine::Sips);
        if (one_of(src, {"jpg", "png", "bmp", "gif", "tif", "jpeg", "webp", "tiff"}) &&
            one_of(target, {"jpg", "png", "bmp", "jpeg", "webp"}) && has("ffmpeg"))
          return Routing::use(Engine::Ffmpeg);
        return Routing::install("imagemagick");
      }
      if (tk == FileKind::Office)
        return Routing::refuse(
            "Картинку в документ: текст распознаёт look_at_image (mode text), потом create_docx или create_xlsx");
      return Routing::refuse(no_way);
    case FileKind::Pdf:
      switch (tk) {
        case FileKind::Image:
          return has("pdftoppm") ? Routing::use(Engine::Pdftoppm) : Routing::install("poppler");
        case FileKind::Pdf: return Routing::refuse("Это уже PDF; страницы — pdf_pages");
        case FileKind::Book:
          return has("ebook-convert") ? Routing::use(Engine::EbookConvert) : Routing::install("calibre");
        case FileKind::Office:
          if (one_of(target, {"doc", "odt", "rtf", "txt", "docx"}))
            return Routing::refuse(
                "PDF в Word делается так: read_pdf (скан — с ocr: true), затем create_docx рядом с исходником — "
                "заголовки, списки и таблицы перенеси блоками. Заранее скажи человеку, что оформление упростится. "
                "Word и LibreOffice для этого не зови: Word на PDF зависает, LibreOffice раскладывает текст рамками");
          [[fallthrough]];
        default: return Routing::refuse(fmt::format("Из PDF в .{} не переводится", target));
      }
    case FileKind::Book:
      if (tk == FileKind::Book || one_of(target, {"pdf", "txt", "rtf", "htm", "odt", "docx", "html"})) {
        if (has("ebook-convert")) return Routing::use(Engine::EbookConvert);
        if (src == "epub" && one_of(target, {"odt", "htm", "txt", "docx", "html"}) && has("pandoc"))
          return Routing::use(Engine::Pandoc);
        return Routing::install("calibre");
      }
      return Routing::refuse(fmt::format("Книгу в .{} не перевести", target));
    case FileKind::Markup:
      if (target == "pdf")
        return Routing::refuse(
            "Markdown в PDF: сначала docx (create_docx по разметке или convert_file в docx), потом convert_document в "
            "PDF");
      if (one_of(target, {"odt", "htm", "rtf", "docx", "html", "epub"})) {
        if (has("pandoc")) return Routing::use(Engine::Pandoc);
        if (target == "docx")
          return Routing::refuse(
              "Pandoc не стоит, и ставить его ради этого не нужно: Markdown в Word — create_docx по разметке "
              "(заголовки, списки numbered/bullets, таблицы — блоками)");
        return Routing::install("pandoc");
      }
      return Routing::refuse(fmt::format("Markdown в .{} не перевести", target));
    case FileKind::Html:
      if (one_of(target, {"md", "epub", "markdown"}))
        return has("pandoc") ? Routing::use(Engine::Pandoc) : Routing::install("pandoc");
      if (target == "pdf") {
        if (has("msedge")) return Routing::use(Engine::HeadlessBrowser);
        return Routing::refuse("Нет ни Edge, ни Chrome — печатать страницу в PDF нечем; LibreOffice: convert_document");
      }
      return Routing::refuse(kOffice);
    case FileKind::Djvu:
      if (one_of(target, {"pdf", "tif", "tiff"}))
        return has("ddjvu") ? Routing::use(Engine::Ddjvu) : Routing::install("djvulibre");
      return Routing::refuse("DjVu сначала в PDF (convert_file, format pdf), а PDF — в картинки или текст");
    case FileKind::Office: return Routing::refuse(kOffice);
    case FileKind::Archive:
      return Routing::refuse(
          "Архивы распаковывает extract_archive, ZIP собирает create_archive, 7z — convert_file с папкой и format 7z");
    case FileKind::Other: break;
  }
  return Routing::refuse(fmt::format("Не знаю, чем перевести .{} в .{}", src, target));
}

}  // namespace velora_lib::convert_file
