// The pure parts of the conversion tool: request reading, the routing table, ffmpeg arguments, the
// answers and the small utilities at their boundaries.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "velora_lib/convert_file.hpp"
#include "velora_lib/programs.hpp"
#include "velora_testing/temp_home.hpp"

using namespace velora_lib::convert_file;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// A PDF of empty pages, each "/MediaBox [0 0 w h]" plus whatever else the page dictionary gets.
void write_pdf(const fs::path& p, const std::vector<std::string>& pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    kids += (i ? " " : "") + std::to_string(i + 3) + " 0 R";
    objects.push_back("<< /Type /Page /Parent 2 0 R " + pages[i] + " >>");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer << /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(p, std::ios::binary) << out;
}

}  // namespace

// Page pictures are sized as every page picture of the program: each side of the page at the
// resolution rounded half away from zero; pdftoppm by itself would round up (A4 at 150 dpi:
// 1755 pixels high). Pages of one size in a row share one run.
TEST(ConvertPages, PictureSizesAndRuns) {
  const fs::path dir = fs::temp_directory_path() / ("velora-pages-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string a4 = "/MediaBox [0 0 595 842]";
  struct Case {
    const char* name;
    std::vector<std::string> pages;  // empty: not a PDF at all
    std::uint32_t dpi;
    std::vector<std::array<std::uint32_t, 4>> runs;  // first, last, width, height
  } cases[] = {
      {"A4 at 150", {a4}, 150, {{1, 1, 1240, 1754}}},
      {"A4 at 200", {a4}, 200, {{1, 1, 1653, 2339}}},
      {"exact A4, whose width pdftoppm makes 1241", {"/MediaBox [0 0 595.276 841.89]"}, 150, {{1, 1, 1240, 1754}}},
      {"box away from the origin", {"/MediaBox [100 100 695 942]"}, 150, {{1, 1, 1240, 1754}}},
      {"a run, a letter page, a turned page, and a crop box that pdftoppm does not draw by",
       {a4, a4, "/MediaBox [0 0 612 792]", a4 + " /Rotate 90", a4 + " /CropBox [0 0 300 400]"},
       150,
       {{1, 2, 1240, 1754}, {3, 3, 1275, 1650}, {4, 5, 1240, 1754}}},
      {"not a PDF", {}, 150, {}},
  };
  for (const auto& c : cases) {
    const fs::path pdf = dir / "doc.pdf";
    if (c.pages.empty()) std::ofstream(pdf) << "это не PDF";
    else write_pdf(pdf, c.pages);
    std::vector<std::array<std::uint32_t, 4>> got;
    const auto runs = page_runs(pdf, c.dpi, nullptr);
    ASSERT_TRUE(runs) << c.name << ": " << runs.error();
    for (const auto& r : *runs) got.push_back({r.first, r.last, r.width, r.height});
    EXPECT_EQ(got, c.runs) << c.name;
  }
  fs::remove_all(dir);
}

// A page is drawn at 1200 dpi at most and into 100 megapixels at most, whatever size it says it
// has; beyond, the refusal names the first such page, its size and the resolution that fits.
TEST(ConvertPages, PagesBeyondTheirPixelBoundAreRefusedByName) {
  const fs::path dir = fs::temp_directory_path() / ("velora-page-bound-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string a4 = "/MediaBox [0 0 595 842]";
  const std::string huge = "/MediaBox [0 0 14400 14400]";  // 200 × 200 inches
  const std::string rule = ": страницы PDF рисую не больше чем в 1200 dpi и 100 мегапикселей";
  struct Case {
    const char* name;
    std::vector<std::string> pages;
    std::uint32_t dpi;
    std::string want;  // empty: drawn
  } cases[] = {
      {"A4 at 1000 dpi, 96.7 Mpx", {a4}, 1000, ""},
      {"A4 at 1200 dpi, 139 Mpx", {a4}, 1200,
       "Страница 1 (210×297 мм) при 1200 dpi — это 9917×14033 пикселей" + rule + ", укажи dpi не больше 1017"},
      {"A4 at 2400 dpi", {a4}, 2400,
       "Страница 1 (210×297 мм) при 2400 dpi — это 19833×28067 пикселей" + rule + ", укажи dpi не больше 1017"},
      {"three 200-inch pages after an A4 one at the default", {a4, huge, huge, huge}, 150,
       "Страница 2 (5080×5080 мм) при 150 dpi — это 30000×30000 пикселей" + rule + ", укажи dpi не больше 49"},
      {"10 × 10 inches at 1000 dpi: exactly 100 Mpx", {"/MediaBox [0 0 720 720]"}, 1000, ""},
      {"a letter page at 1201 dpi", {"/MediaBox [0 0 612 792]"}, 1201,
       "Страница 1 (216×279 мм) при 1201 dpi — это 10209×13211 пикселей" + rule + ", укажи dpi не больше 1034"},
  };
  for (const auto& c : cases) {
    const fs::path pdf = dir / "doc.pdf";
    write_pdf(pdf, c.pages);
    const auto runs = page_runs(pdf, c.dpi, nullptr);
    ASSERT_TRUE(runs) << c.name << ": " << runs.error();
    const auto refused = page_size_refusal(*runs, c.dpi);
    EXPECT_EQ(refused.value_or(""), c.want) << c.name;
  }
  // Pages that cannot be read here: the resolution alone decides.
  EXPECT_EQ(page_size_refusal({}, 600), std::nullopt);
  EXPECT_EQ(page_size_refusal({}, 2400).value_or(""),
            "Разрешение 2400 dpi слишком велико" + rule + ", укажи dpi не больше 1200");
  fs::remove_all(dir);
}

// The packer answers only for a folder given with 7z or zip; another format named for a folder
// goes through the files inside it (and an archive format is none of theirs).
TEST(ConvertPacking, FormatsThePackerRefuses) {
  const fs::path dir = fs::temp_directory_path() / ("velora-packing-" + std::to_string(::getpid()));
  touch(dir / "a.jpg");
  EXPECT_EQ(pack_folder(dir, "zip", std::nullopt, nullptr).error(), "ZIP собирает create_archive");
  EXPECT_EQ(pack_folder(dir, "tar", std::nullopt, nullptr).error(),
            "Папку целиком умею только в 7z; файлы в ней переведу по одному, если назвать format их результата "
            "(сейчас — tar)");
  EXPECT_EQ(convert_file(json{{"path", dir.string()}, {"format", "tar"}}, nullptr).error(),
            "В " + dir.string() + " нет файлов, которые переводятся в .tar");
  fs::remove_all(dir);
}

TEST(ConvertRequest, ActionsOptionsAndFormats) {
  struct Case {
    json action;
    std::optional<Action> want;
  } actions[] = {{" Trim ", Action::Cut},          {7, Action::Convert},       {"", Action::Convert},
                 {"AUDIO", Action::ExtractAudio},  {"merge", Action::Merge},   {"zip", std::nullopt}};
  for (const auto& c : actions) {
    auto a = read_action(json{{"action", c.action}});
    if (c.want) {
      ASSERT_TRUE(a) << c.action;
      EXPECT_EQ(*a, *c.want) << c.action;
    } else {
      EXPECT_EQ(a.error(), "Неизвестное action: zip. Есть: convert, compress, cut, extract_audio, frames, merge, resize");
    }
  }
  EXPECT_EQ(read_options(json{{"options", {{"fps", 2}}}, {"fps", 10}}).fps, 2.0);
  EXPECT_EQ(read_options(json{{"options", json::object()}, {"fps", 10}}).fps, 10.0);
  EXPECT_FALSE(read_options(json{{"options", {{"fps", -1}}}, {"fps", 10}}).fps);
  EXPECT_EQ(read_options(json{{"quality", 250}}).quality, 100u);
  EXPECT_EQ(read_options(json{{"max_side", "1280,4"}}).max_side, 1280u);
  EXPECT_FALSE(read_options(json{{"max_side", 0.4}}).max_side);
  EXPECT_EQ(read_options(json{{"max_side", 0.5}}).max_side, 1u);  // half away from zero
  EXPECT_FALSE(read_options(json{{"target_mb", "0"}}).target_mb);
  EXPECT_EQ(read_options(json{{"max_side", 1e12}}).max_side, 4294967295u);

  struct TimeCase {
    json value;
    std::optional<double> want;
  } times[] = {{"1:02:03,5", 3723.5}, {"1:-2", std::nullopt}, {-1, std::nullopt}, {0, 0.0}, {"65", 65.0},
               {"1:05", 65.0},        {"00:01:05", 65.0},     {"1,5", 1.5},         {"", std::nullopt},
               {"a:1", std::nullopt}, {true, std::nullopt}};
  for (const auto& c : times) EXPECT_EQ(parse_time(c.value), c.want) << c.value;
  EXPECT_EQ(number(json("nan")), std::nullopt);
  EXPECT_EQ(number(json(" 2,5 ")), 2.5);
}

TEST(ConvertRequest, InputsFormatAndOutput) {
  velora_testing::TempHome home;
  const fs::path a = home.path() / "a.mp4", b = home.path() / "b.mp4";
  touch(a);
  touch(b);
  auto r = read_request(json{{"paths", {a.string(), "", 7}}, {"path", b.string()}, {"format", ".MP3"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->inputs, (std::vector<fs::path>{a, b}));
  EXPECT_EQ(r->format, "mp3");
  EXPECT_EQ(r->first_file, a);

  EXPECT_EQ(read_request(json{{"path", a.string()}, {"format", "..."}, {"action", "extract_audio"}})->format, "mp3");
  EXPECT_EQ(read_request(json{{"path", a.string()}, {"action", "compress"}})->format, "mp4");
  EXPECT_EQ(read_request(json{{"path", a.string()}, {"format", ""}}).error(),
            "Нужен format — во что переводить (mp4, mp3, jpg, pdf, epub, 7z…)");
  EXPECT_EQ(read_request(json{{"format", "mp3"}}).error(), "Нужен path — файл или папка (или paths — список файлов)");
  const std::string missing = (home.path() / "нет.mp4").string();
  EXPECT_EQ(read_request(json{{"path", missing}, {"format", "mp3"}}).error(), "Нет такого файла или папки: " + missing);
  // A folder alone has no first file, so compress cannot take its extension.
  EXPECT_EQ(read_request(json{{"path", home.path().string()}, {"action", "compress"}}).error(),
            "Нужен format — во что переводить (mp4, mp3, jpg, pdf, epub, 7z…)");
}

TEST(ConvertRouting, Table) {
  auto has_only = [](std::set<std::string> present) {
    return [present](std::string_view n) { return present.count(std::string(n)) > 0; };
  };
  const auto all = [](std::string_view) { return true; };
  const auto none = [](std::string_view) { return false; };
  struct Case {
    const char* src;
    const char* target;
    Action action;
    std::function<bool(std::string_view)> has;
    std::string want;  // "use:<title>", "install:<id>" or the refusal text
  } cases[] = {
      {"wav", "mp4", Action::Convert, all, "Из звука видео не сделать"},
      {"wav", "caf", Action::Convert, all, "Из .wav в .caf не переводится"},
      {"wav", "caf", Action::ExtractAudio, has_only({"afconvert"}), "use:afconvert (macOS)"},
      {"mp4", "mp3", Action::ExtractAudio, none, "install:ffmpeg"},
      {"png", "pdf", Action::Convert, has_only({"sips"}), "use:sips (macOS)"},
      {"webp", "heic", Action::Convert, has_only({"ffmpeg"}), "install:imagemagick"},
      {"webp", "png", Action::Convert, has_only({"ffmpeg"}), "use:FFmpeg"},
      {"heic", "jpg", Action::Convert, all, "use:ImageMagick"},
      {"gif", "mp4", Action::Convert, none, "install:ffmpeg"},
      {"epub", "docx", Action::Convert, has_only({"pandoc"}), "use:Pandoc"},
      {"fb2", "docx", Action::Convert, has_only({"pandoc"}), "install:calibre"},
      {"md", "docx", Action::Convert, none,
       "Pandoc не стоит, и ставить его ради этого не нужно: Markdown в Word — create_docx по разметке (заголовки, "
       "списки numbered/bullets, таблицы — блоками)"},
      {"md", "odt", Action::Convert, none, "install:pandoc"},
      {"html", "pdf", Action::Convert, none,
       "Нет ни Edge, ни Chrome — печатать страницу в PDF нечем; LibreOffice: convert_document"},
      {"html", "pdf", Action::Convert, has_only({"msedge"}), "use:браузер без окна"},
      {"html", "docx", Action::Convert, all, "Офисные документы, таблицы и презентации переводит convert_document"},
      {"pdf", "md", Action::Convert, all, "Из PDF в .md не переводится"},
      {"pdf", "png", Action::Convert, none, "install:poppler"},
      {"pdf", "epub", Action::Convert, all, "use:Calibre (ebook-convert)"},
      {"pdf", "pdf", Action::Merge, all, "Объединить PDF — pdf_pages с операцией merge"},
      {"jpg", "pdf", Action::Merge, none, "install:imagemagick"},
      {"mp4", "jpg", Action::Convert, all,
       "Кадры из видео — convert_file с action: frames (options.fps — сколько кадров в секунду)"},
      {"png", "mp4", Action::Compress, all,
       "Сжимать и резать умею видео и аудио; картинку уменьши action resize, PDF сжать нечем"},
      {"mp3", "png", Action::Frames, all, "Кадры достаются из видео"},
      {"djvu", "pdf", Action::Convert, none, "install:djvulibre"},
      {"djvu", "png", Action::Convert, all,
       "DjVu сначала в PDF (convert_file, format pdf), а PDF — в картинки или текст"},
      {"xyz", "pdf", Action::Convert, all, "Не знаю, чем перевести .xyz в .pdf"},
  };
  for (const auto& c : cases) {
    Routing r = route(c.src, c.target, c.action, c.has);
    std::string got = r.form == Routing::Form::Use       ? "use:" + std::string(title(r.engine))
                      : r.form == Routing::Form::Install ? "install:" + r.text
                                                         : r.text;
    EXPECT_EQ(got, c.want) << c.src << " -> " << c.target;
  }
  // Every refusal text names no Windows codec nor an archive engine: routing never yields them.
  EXPECT_EQ(kind_of("MOV"), FileKind::Video);
  EXPECT_EQ(kind_of("txt"), FileKind::Office);
  EXPECT_EQ(kind_of(""), FileKind::Other);
  EXPECT_EQ(extension("/a/clip.MOV"), "mov");
}

TEST(ConvertFfmpeg, ArgumentsPerBranch) {
  const fs::path in = "/v/a.mp4";
  const std::vector<std::string> head = {"-hide_banner", "-loglevel", "error", "-nostdin", "-n"};
  auto joined = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
  };
  MediaInfo hd;
  hd.duration = 100;
  hd.width = 1920;
  hd.height = 1080;
  hd.kbps = 400;
  // A canvas of 8192 px a side: the frame the encoder gets is held to 3840 on its long side.
  MediaInfo canvas{.duration = 40, .width = 8192, .height = 8192, .has_video = true};
  MediaInfo tall{.duration = 40, .width = 600, .height = 9000, .has_video = true};
  const std::string fit3840 = "scale='if(gt(iw,ih),min(3840,iw),-2)':'if(gt(iw,ih),-2,min(3840,ih))'";
  struct Case {
    const char* name;
    std::string target;
    double share;
    Action action;
    Options o;
    std::optional<MediaInfo> media;
    std::string want;  // the arguments after the head, joined by spaces, or the error
  } cases[] = {
      {"cut both", "mp4", 1.0, Action::Cut, {.start = 65, .end = 70.5}, hd,
       "-ss 65 -i /v/a.mp4 -t 5.5 -c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p -c:a aac -b:a 128k -maxrate "
       "600k -bufsize 1200k -movflags +faststart out"},
      {"cut end only, size unknown", "mp4", 1.0, Action::Cut, {.end = 30}, std::nullopt,
       "-i /v/a.mp4 -t 30 -c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p -c:a aac -b:a 128k -vf " + fit3840 +
           " -movflags +faststart out"},
      {"canvas beyond the bound", "mp4", 1.0, Action::Convert, {}, canvas,
       "-i /v/a.mp4 -c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p -c:a aac -b:a 128k -vf " + fit3840 +
           " -movflags +faststart out"},
      {"tall one into webm", "webm", 1.0, Action::Convert, {}, tall,
       "-i /v/a.mp4 -c:v libvpx-vp9 -crf 32 -b:v 0 -deadline realtime -cpu-used 6 -row-mt 1 -c:a libopus -b:a 96k -vf " +
           fit3840 + " out"},
      {"max_side beyond the bound", "mkv", 1.0, Action::Convert, {.max_side = 8000}, canvas,
       "-i /v/a.mp4 -c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p -c:a aac -b:a 128k -vf " + fit3840 + " out"},
      {"compressed canvas", "mp4", 1.0, Action::Compress, {}, canvas,
       "-i /v/a.mp4 -c:v libx264 -preset medium -crf 28 -pix_fmt yuv420p -c:a aac -b:a 96k -vf scale=-2:'min(720,ih)'," +
           fit3840 + " -movflags +faststart out"},
      {"cut equal", "mp4", 1.0, Action::Cut, {.start = 40, .end = 40}, std::nullopt, "end должен быть позже start"},
      {"cut past the end", "mp4", 1.0, Action::Cut, {.start = 3723.5}, MediaInfo{.duration = 25.04},
       "Отрезок начинается с 3723.5 с, а ролик длится 25.04 с — вырезать нечего"},
      {"cut from the end", "mp3", 1.0, Action::Cut, {.start = 100, .end = 120}, hd,
       "Отрезок начинается с 100 с, а ролик длится 100 с — вырезать нечего"},
      {"cut just before the end", "mp3", 1.0, Action::Cut, {.start = 99.5}, hd,
       "-ss 99.5 -i /v/a.mp4 -vn -c:a libmp3lame -q:a 2 out"},
      {"webm at a speed that finishes", "webm", 1.0, Action::Convert, {}, hd,
       "-i /v/a.mp4 -c:v libvpx-vp9 -crf 32 -b:v 0 -deadline realtime -cpu-used 6 -row-mt 1 -c:a libopus -b:a 96k out"},
      {"cut none", "mp4", 1.0, Action::Cut, {}, std::nullopt,
       "Для cut нужны options.start и/или options.end (секунды или 00:01:05)"},
      {"compress 10MB", "mp4", 1.0, Action::Compress, {.target_mb = 10}, hd,
       "-i /v/a.mp4 -c:v libx264 -preset medium -b:v 732k -maxrate 878k -bufsize 1464k -pix_fmt yuv420p -c:a aac "
       "-b:a 64k -vf scale=-2:720 -movflags +faststart out"},
      {"compress second pass", "mp4", 0.8, Action::Compress, {.target_mb = 10}, hd,
       "-i /v/a.mp4 -c:v libx264 -preset medium -b:v 573k -maxrate 687k -bufsize 1146k -pix_fmt yuv420p -c:a aac "
       "-b:a 64k -vf scale=-2:480 -movflags +faststart out"},
      {"compress no size, unknown height", "mp4", 1.0, Action::Compress, {}, std::nullopt,
       "-i /v/a.mp4 -c:v libx264 -preset medium -crf 28 -pix_fmt yuv420p -c:a aac -b:a 96k -vf scale=-2:'min(720,ih)'," +
           fit3840 + " -movflags +faststart out"},
      {"compress no duration", "mp4", 1.0, Action::Compress, {.target_mb = 10}, std::nullopt,
       "Не удалось узнать длительность ролика — сжать до размера нечем"},
      {"song to 1MB", "mp3", 1.0, Action::Compress, {.target_mb = 1}, MediaInfo{.duration = 60},
       "-i /v/a.mp4 -vn -c:a libmp3lame -b:a 132k out"},
      {"extract into mp4", "mp4", 1.0, Action::ExtractAudio, {}, std::nullopt,
       "Звук в .mp4 не пишу: mp3, m4a, wav, flac, ogg, opus"},
      {"gif defaults", "gif", 1.0, Action::Convert, {}, std::nullopt,
       "-i /v/a.mp4 -vf fps=10,scale='min(480,iw)':-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse "
       "-loop 0 -an out"},
      {"mov with bit rate", "mov", 1.0, Action::Convert, {}, hd,
       "-i /v/a.mp4 -c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p -c:a aac -b:a 128k -maxrate 600k -bufsize "
       "1200k -movflags +faststart out"},
      {"frames jpg", "jpg", 1.0, Action::Frames, {.fps = 0.5}, std::nullopt, "-i /v/a.mp4 -vf fps=0.5 -q:v 2 out"},
      {"webp still", "webp", 1.0, Action::Convert, {.max_side = 800}, std::nullopt,
       "-i /v/a.mp4 -vf scale='if(gt(iw,ih),min(800,iw),-2)':'if(gt(iw,ih),-2,min(800,ih))' -c:v libwebp -quality 80 "
       "-frames:v 1 out"},
  };
  for (const auto& c : cases) {
    auto r = ffmpeg_args(in, "out", c.target, c.share, c.action, c.o, c.media);
    if (!r) {
      EXPECT_EQ(r.error(), c.want) << c.name;
      continue;
    }
    ASSERT_GE(r->size(), head.size());
    EXPECT_EQ(std::vector<std::string>(r->begin(), r->begin() + 5), head) << c.name;
    EXPECT_EQ(joined(std::vector<std::string>(r->begin() + 5, r->end())), c.want) << c.name;
  }
  // A picture's odd sides are made even; of unknown size, it is held to the bound first; beyond
  // it, the bound alone makes both sides even.
  auto gif = ffmpeg_args("/v/anim.GIF", "out", "mp4", 1.0, Action::Convert, {}, MediaInfo{.width = 501, .height = 301});
  EXPECT_NE(joined(*gif).find("-vf scale=trunc(iw/2)*2:trunc(ih/2)*2 "), std::string::npos);
  auto gif_unknown = ffmpeg_args("/v/anim.gif", "out", "mp4", 1.0, Action::Convert, {}, std::nullopt);
  EXPECT_NE(joined(*gif_unknown).find("-vf " + fit3840 + ",scale=trunc(iw/2)*2:trunc(ih/2)*2 "), std::string::npos);
  auto gif_canvas = ffmpeg_args("/v/anim.gif", "out", "mp4", 1.0, Action::Convert, {}, canvas);
  EXPECT_NE(joined(*gif_canvas).find("-vf " + fit3840 + " "), std::string::npos);
  auto gif_fit = ffmpeg_args("/v/anim.gif", "out", "mp4", 1.0, Action::Convert, {.max_side = 640}, std::nullopt);
  EXPECT_EQ(joined(*gif_fit).find("trunc"), std::string::npos);
  // The answer says so exactly when the facts show a frame beyond the bound that no smaller max_side asks for.
  EXPECT_EQ(frame_beyond_bound(canvas, {}), std::make_pair(8192u, 8192u));
  EXPECT_EQ(frame_beyond_bound(tall, {.max_side = 5000}), std::make_pair(600u, 9000u));
  EXPECT_FALSE(frame_beyond_bound(canvas, {.max_side = 1280}));
  EXPECT_FALSE(frame_beyond_bound(hd, {}));
  EXPECT_FALSE(frame_beyond_bound(std::nullopt, {}));
  EXPECT_EQ(escape_percent("/a/100% b_%03d"), "/a/100%% b_%%03d");
}

// Where the arguments are said not to read the source's facts (so the run starts while they are
// read beside it), they are the same whatever the facts, and without any.
TEST(ConvertFfmpeg, ArgumentsSaidNotToReadTheFactsAreTheSameWithoutThem) {
  const std::vector<std::optional<MediaInfo>> facts = {
      std::nullopt, MediaInfo{},
      MediaInfo{.duration = 3, .kbps = 90, .width = 320, .height = 240, .has_video = true, .has_audio = true},
      MediaInfo{.duration = 7200, .kbps = 12000, .width = 3840, .height = 2160, .has_video = true, .has_audio = true}};
  const std::vector<Options> options = {{}, {.start = 5}, {.end = 30}, {.start = 5, .end = 30}, {.target_mb = 8},
                                        {.max_side = 640}, {.fps = 2}};
  int free_of_facts = 0;
  for (const char* target : {"mp3", "m4a", "wav", "flac", "ogg", "opus", "gif", "mp4", "mkv", "mov", "avi", "webm",
                             "jpg", "png", "webp"}) {
    for (Action action : {Action::Convert, Action::Compress, Action::Cut, Action::ExtractAudio, Action::Frames,
                          Action::Resize}) {
      for (const auto& o : options) {
        if (ffmpeg_args_use_media(target, action, o)) continue;
        ++free_of_facts;
        const auto without = ffmpeg_args("/v/a.mp4", "out", target, 1.0, action, o, std::nullopt);
        for (const auto& f : facts) {
          const auto with = ffmpeg_args("/v/a.mp4", "out", target, 1.0, action, o, f);
          EXPECT_EQ(with, without) << target << " " << action_name(action);
        }
      }
    }
  }
  EXPECT_GT(free_of_facts, 100);
  EXPECT_FALSE(ffmpeg_args_use_media("mp3", Action::Convert, {}));
  EXPECT_FALSE(ffmpeg_args_use_media("gif", Action::Convert, {}));
  EXPECT_TRUE(ffmpeg_args_use_media("mp4", Action::Convert, {}));
  EXPECT_TRUE(ffmpeg_args_use_media("mp3", Action::Cut, {.start = 5}));
}

TEST(ConvertUtilities, Boundaries) {
  struct {
    std::uint64_t n;
    const char* want;
  } sizes[] = {{0, "0 байт"},        {1023, "1023 байт"},  {1024, "1,0 КБ"},     {10188, "9,9 КБ"},
               {10230, "10,0 КБ"},   {10240, "10 КБ"},     {1023999, "1000 КБ"}, {1024000, "1,0 МБ"},
               {5000000, "4,8 МБ"},  {2621440, "2,5 МБ"},  {3ULL << 30, "3,0 ГБ"}};
  for (const auto& c : sizes) EXPECT_EQ(size_text(c.n), c.want) << c.n;
  struct {
    double s;
    const char* want;
  } secs[] = {{65, "65"}, {1.5, "1.5"}, {12.3456, "12.346"}, {0.0004, "0"}, {90.0, "90"}, {59.9999, "60"}};
  for (const auto& c : secs) EXPECT_EQ(seconds_arg(c.s), c.want) << c.s;

  auto b = budget(10, 60, 1);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->video_kbps, 1200u);
  EXPECT_EQ(b->audio_kbps, 128u);
  EXPECT_EQ(b->max_height, 1080u);
  EXPECT_EQ(budget(1, 600, 1).error(),
            "В 1 МБ ролик длиной 600 с не уложить: на картинку остаётся меньше 60 кбит/с. Скажи человеку и предложи "
            "размер побольше или кусок короче");
  EXPECT_TRUE(budget(2.5, 6000, 1).error().starts_with("В 2.5 МБ ролик длиной 6000 с"));
  EXPECT_EQ(budget(1, 0, 1).error(), "Не удалось узнать длительность — сжать до размера нечем");

  EXPECT_EQ(first_frame("/s/scan.tiff", "png"), "/s/scan.tiff[0]");
  EXPECT_EQ(first_frame("/s/scan.tiff", "pdf"), "/s/scan.tiff");
  EXPECT_EQ(first_frame("/s/photo.heic", "jpg"), "/s/photo.heic");
  EXPECT_EQ(stem("/"), "файл");
  EXPECT_EQ(parent_of("file.mp4"), ".");

  velora_testing::TempHome home;
  touch(home.path() / "a.mp4");
  touch(home.path() / "a (2).mp4");
  EXPECT_EQ(free_path(home.path(), "a", "mp4"), home.path() / "a (3).mp4");
  fs::create_directory(home.path() / "b.mp4");
  EXPECT_EQ(free_path(home.path(), "b", "mp4"), home.path() / "b (2).mp4");
  fs::create_directory(home.path() / "empty");
  EXPECT_EQ(collect(home.path() / "empty").error(), "Программа отработала, но файлов результата нет");

  EXPECT_DOUBLE_EQ(ffmpeg_limit_seconds(std::nullopt), 840);
  EXPECT_DOUBLE_EQ(ffmpeg_limit_seconds(20), 240);
  EXPECT_DOUBLE_EQ(ffmpeg_limit_seconds(5), 180);
  EXPECT_DOUBLE_EQ(ffmpeg_limit_seconds(7200), 3600);
  EXPECT_EQ(page_address("/a b/Привет.html"), "file:///a%20b/%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82.html");
}

TEST(ConvertNames, OutputNamesAndMagick) {
  Options none;
  EXPECT_EQ(output_name({"/p/a.jpg", "/p/b.png"}, "pdf", Action::Merge, none), "a + b");
  EXPECT_EQ(output_name({"/p/a.jpg", "/p/b.png", "/p/c", "/p/d", "/p/e"}, "pdf", Action::Merge, none), "a + ещё 4");
  EXPECT_EQ(output_name({"/p/video.mp4"}, "mp4", Action::Compress, none), "video (сжато)");
  EXPECT_EQ(output_name({"/p/video.mp4"}, "mp4", Action::Cut, {.start = 10, .end = 20}), "video (10–20 с)");
  EXPECT_EQ(output_name({"/p/video.mp4"}, "mp4", Action::Cut, {.start = 10}), "video (с 10 с)");
  EXPECT_EQ(output_name({"/p/photo.jpg"}, "jpg", Action::Resize, {.max_side = 1600}), "photo (1600 px)");
  EXPECT_EQ(output_name({"/p/photo.heic"}, "jpg", Action::Convert, none), "photo");
  EXPECT_EQ(magick_args({"/p/a.png"}, "/w/a.jpg", "jpg", {.max_side = 100}),
            (std::vector<std::string>{"/p/a.png", "-auto-orient", "-resize", "100x100>", "-background", "white",
                                      "-alpha", "remove", "-alpha", "off", "-quality", "90", "/w/a.jpg"}));
}

TEST(ConvertAnswers, ShapesAndFacts) {
  auto np = needs_program_outcome("imagemagick", "heic", "jpg");
  EXPECT_TRUE(np.paths.empty());
  EXPECT_EQ(np.data["needs_program"], (json{{"id", "imagemagick"}, {"title", "ImageMagick"}}));
  EXPECT_EQ(np.data["message"].get<std::string>().substr(0, 64),
            std::string("Для .heic → .jpg нужна ImageMagick — её на компьютере нет. Вызови install_program с id "
                        "\"imagemagick\"")
                .substr(0, 64));
  EXPECT_NE(needs_program_outcome("7zip", "", "7z").data["message"].get<std::string>().find("упаковки папки в .7z"),
            std::string::npos);
  auto nc = needs_confirmation_outcome("«Фото»", 35, "jpg");
  EXPECT_EQ(nc.data["message"],
            "В «Фото» 35 файлов для перевода в JPG. Спроси человека через ask_user, делать ли все 35, и после «да» "
            "вызови convert_file с теми же аргументами и confirm_count: 35.");
  EXPECT_EQ(nc.data["needs_confirmation"]["count"], 35);

  json report = json::parse(R"({"format":{"duration":"12.3456","bit_rate":"1500000"},
    "streams":[{"codec_type":"audio","codec_name":"aac"},{"codec_type":"video","codec_name":"h264","width":640,"height":-1},
               {"codec_type":"video","codec_name":"png","width":10,"height":360}]})");
  auto m = media_info(report);
  EXPECT_EQ(m.duration, 12.3456);
  EXPECT_EQ(m.kbps, 1500u);
  EXPECT_EQ(m.width, 640u);
  EXPECT_EQ(m.height, 360u);
  EXPECT_TRUE(m.has_audio && m.has_video);
  EXPECT_EQ(describe(report), (std::vector<std::string>{"audio: aac", "video: h264", "video: png"}));

  json files = json::array();
  for (int i = 0; i < 14; ++i) files.push_back(json{{"name", "n"}, {"size_text", "1 байт"}, {"from", "f"}});
  files[0].erase("from");
  auto lines = summary_lines(files);
  EXPECT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "n (1 байт)");
  EXPECT_EQ(lines[1], "f → n (1 байт)");
  EXPECT_EQ(artifact_kind("/a/b.JPEG"), "image");
  EXPECT_EQ(artifact_kind("/a/b.PDF"), "pdf");
  EXPECT_EQ(artifact_kind("/a/b.mp4"), "file");
}

TEST(Programs, CatalogueAndTail) {
  namespace p = velora_lib::programs;
  ASSERT_NE(p::program(" FFmpeg\n"), nullptr);
  EXPECT_EQ(p::program(" FFmpeg\n")->id, "ffmpeg");
  EXPECT_EQ(p::program("7-Zip"), nullptr);
  EXPECT_EQ(p::program(""), nullptr);
  p::Finished f;
  f.stderr_text = " \n\t ";
  f.stdout_text = "out only";
  EXPECT_EQ(f.tail(600), "out only");
  f.stderr_text = std::string(600, 'e');
  EXPECT_EQ(f.tail(600), std::string(600, 'e'));
  f.stderr_text = "Ж" + std::string(600, 'e');
  EXPECT_EQ(f.tail(600), "…" + std::string(600, 'e'));
  f.stderr_text = "ЖЖЖ";
  EXPECT_EQ(f.tail(2), "…ЖЖ");
}
