// Every conversion engine through velora-tool, as the program's tool router answers it, with each
// result checked by a peer: ffprobe, identify, qpdf, pdfimages, pdftotext, 7z and bsdtar. Fixtures
// are made here, small, by the same outside programs.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velora_lib/convert_file.hpp"
#include "velora_lib/programs.hpp"
#include "velora_testing/process_group.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/loopback_tracker.hpp"
#include "velora_testing/ordinary_user.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/child_process.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
namespace cp = velora_tools::child_process;

namespace {

using Clock = std::chrono::steady_clock;

// A peer or a fixture maker: its standard output, failing the test when it fails.
std::string peer(std::vector<std::string> argv, bool must_succeed = true) {
  cp::Command c{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}};
  auto r = cp::run(c, cp::Watch{.limit = 300s});
  EXPECT_TRUE(r);
  if (!r) return {};
  if (must_succeed) {
    EXPECT_EQ(r->code(), 0) << argv.front() << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r->err;
  }
  return r->out + (must_succeed ? "" : r->err);
}

json tool(const std::string& name, const json& args) {
  const std::string exe = std::string(VELORA_BINARY_DIR) + "/testing/velora_tool/velora-tool";
  json request = {{"name", name}, {"args", args}, {"call_id", "engines"}, {"task_id", "engines"}};
  cp::Command c{.program = exe, .args = {request.dump()}};
  auto r = cp::run(c, cp::Watch{.limit = 600s});
  EXPECT_TRUE(r);
  if (!r) return {};
  json answer = json::parse(r->out, nullptr, false);
  EXPECT_FALSE(answer.is_discarded()) << r->out << r->err;
  return answer;
}

json ffprobe(const fs::path& p) {
  return json::parse(peer({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                           "format=duration:stream=codec_type,codec_name,width,height,nb_read_frames", "-of", "json",
                           p.string()}),
                     nullptr, false);
}

std::string codec_of(const json& report, const std::string& type) {
  for (const auto& s : report["streams"]) {
    if (s.value("codec_type", "") == type) return s.value("codec_name", "");
  }
  return "";
}

class Engines : public ::testing::Test {
 protected:
  static inline fs::path dir;

  static void SetUpTestSuite() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    dir = fs::temp_directory_path() / ("velora-engines-" + std::to_string(::getpid()));
    fs::create_directories(dir / "media");
    ::setenv("HOME", dir.c_str(), 1);
    const fs::path m = dir / "media";
    // Clips from ffmpeg's own sources: with sound, without, portrait; odd names.
    peer({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-f", "lavfi",
          "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
          (m / "-клип 100%.mp4").string()});
    peer({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=240x320:rate=25:duration=2", "-c:v", "libx264",
          "-preset", "ultrafast", (m / "портрет без звука.mp4").string()});
    // Ten seconds of noise at a high rate: something worth compressing.
    peer({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=10", "-f", "lavfi",
          "-i", "sine=duration=10", "-vf", "noise=alls=60:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-crf",
          "10", "-c:a", "aac", "-shortest", (m / "шум.mp4").string()});
    // Pictures: PNG with alpha, a two-page TIFF, an animated GIF, a HEIC and a JPEG.
    peer({"convert", "-size", "64x48", "xc:none", "-fill", "red", "-draw", "circle 32,24 32,4", (m / "alpha.png").string()});
    peer({"convert", "-size", "40x30", "xc:blue", "-size", "50x20", "xc:green", (m / "pages.tiff").string()});
    peer({"convert", "-delay", "10", "-size", "30x30", "xc:red", "xc:blue", "xc:green", (m / "anim.gif").string()});
    peer({"convert", "-size", "70x50", "gradient:yellow-purple", (m / "photo.jpg").string()});
    // A PDF of 12 pages, each page its number.
    std::ostringstream md;
    for (int i = 1; i <= 12; ++i) md << "<p style=\"page-break-after: always\">Страница " << i << "</p>\n";
    velora_testing::spit(m / "twelve.html", md.str());
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path media() const { return dir / "media"; }
  // A folder of its own for one case, holding copies of the named fixtures.
  fs::path room(const std::string& name, std::vector<std::string> files = {}) const {
    fs::path r = dir / name;
    fs::create_directories(r);
    for (const auto& f : files) fs::copy_file(media() / f, r / f, fs::copy_options::overwrite_existing);
    return r;
  }
};

TEST_F(Engines, VideoConvertCutAudioAndNames) {
  const fs::path r = room("video", {"-клип 100%.mp4", "портрет без звука.mp4"});
  const fs::path clip = r / "-клип 100%.mp4";

  struct Case {
    const char* name;
    json args;
    std::string file;          // expected produced name
    std::string video, audio;  // expected codecs ("" for none)
    double duration;
    int width = 0, height = 0;
  } cases[] = {
      {"to mkv", {{"path", clip.string()}, {"format", "mkv"}}, "-клип 100%.mkv", "h264", "aac", 3.0},
      {"cut", {{"path", clip.string()}, {"action", "cut"}, {"options", {{"start", "0:01"}, {"end", 2}}}},
       "-клип 100% (1–2 с).mp4", "h264", "aac", 1.0},
      {"extract audio", {{"path", clip.string()}, {"action", "audio"}}, "-клип 100%.mp3", "", "mp3", 3.0},
      {"portrait resize", {{"path", (r / "портрет без звука.mp4").string()}, {"action", "resize"}, {"max_side", 100}},
       "портрет без звука (100 px).mp4", "h264", "", 2.0, 76, 100},
      {"gif", {{"path", clip.string()}, {"format", "gif"}, {"fps", 5}, {"width", 80}}, "-клип 100%.gif", "gif", "", 3.0},
  };
  for (const auto& c : cases) {
    json a = tool("convert_file", c.args);
    ASSERT_EQ(a["ok"], true) << c.name << ": " << a.dump();
    const json& d = a["data"];
    EXPECT_EQ(d["engine"], "FFmpeg") << c.name;
    ASSERT_EQ(d["paths"].size(), 1u) << c.name;
    fs::path out = d["paths"][0].get<std::string>();
    EXPECT_EQ(out.filename(), c.file) << c.name;
    EXPECT_EQ(out.parent_path(), r) << c.name;
    EXPECT_EQ(a["artifacts"][0]["kind"], c.file.ends_with(".gif") ? "image" : "file") << c.name;
    json probe = ffprobe(out);
    EXPECT_EQ(codec_of(probe, "video"), c.video) << c.name;
    EXPECT_EQ(codec_of(probe, "audio"), c.audio) << c.name;
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), c.duration, 0.15) << c.name;
    EXPECT_NEAR(d["files"][0]["duration_s"].get<double>(), c.duration, 0.15) << c.name;
    if (c.width) {
      EXPECT_EQ(probe["streams"][0]["width"], c.width) << c.name;
      EXPECT_EQ(d["files"][0]["height"], c.height) << c.name;
    }
    // The facts are ffprobe's own, to the last digit: its report read as the answer reads it.
    json facts = json::parse(peer({"ffprobe", "-v", "error", "-show_entries",
                                   "format=duration:stream=codec_type,codec_name,width,height", "-of", "json",
                                   out.string()}));
    const auto m = velora_lib::convert_file::media_info(facts);
    EXPECT_EQ(d["files"][0]["duration_s"], std::round(*m.duration * 100.0) / 100.0) << c.name;
    EXPECT_EQ(d["files"][0]["codecs"], json(velora_lib::convert_file::describe(facts))) << c.name;
    EXPECT_EQ(d["files"][0].value("width", json()), m.width && m.height ? json(*m.width) : json()) << c.name;
    EXPECT_EQ(d["files"][0].value("height", json()), m.width && m.height ? json(*m.height) : json()) << c.name;
    // And the source's facts, which the engine step reads with the bit rate, are ffprobe's too.
    json source = json::parse(peer({"ffprobe", "-v", "error", "-show_entries",
                                    "format=duration,bit_rate:stream=codec_type,codec_name,width,height", "-of", "json",
                                    c.args["path"].get<std::string>()}));
    auto ours = velora_lib::convert_file::probe_report(c.args["path"].get<std::string>(), "ffprobe", nullptr, true, true);
    ASSERT_TRUE(ours) << c.name;
    EXPECT_EQ(ours->value("format", json()), source.value("format", json())) << c.name;
    EXPECT_EQ(velora_lib::convert_file::describe(*ours), velora_lib::convert_file::describe(source)) << c.name;
  }
  // The same call again never writes over the first result.
  json again = tool("convert_file", {{"path", clip.string()}, {"format", "mkv"}});
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(fs::path(again["data"]["paths"][0].get<std::string>()).filename(), "-клип 100% (2).mkv");
  EXPECT_EQ(again["data"]["notes"][0], "Имя «-клип 100%.mkv» было занято — сохранено как «-клип 100% (2).mkv»");
  // No sound to extract: said as that, in words, with none of ffmpeg's own lines.
  json silent = tool("convert_file", {{"path", (r / "портрет без звука.mp4").string()}, {"action", "extract_audio"}});
  EXPECT_EQ(silent["ok"], false);
  EXPECT_EQ(silent.value("error", ""), "FFmpeg не нашёл в «" + (r / "портрет без звука.mp4").string() + "» дорожки для MP3")
      << silent.dump();
  // Nothing of a work folder is left behind.
  for (const auto& e : fs::directory_iterator(r)) EXPECT_FALSE(e.path().filename().string().starts_with(".velora-convert-"));
}

TEST_F(Engines, FramesGoToASubFolderAndKeepThePercent) {
  const fs::path r = room("frames", {"-клип 100%.mp4"});
  json a = tool("convert_file", {{"path", (r / "-клип 100%.mp4").string()}, {"action", "frames"}, {"fps", 4}});
  ASSERT_EQ(a["ok"], true) << a.dump();
  EXPECT_GT(a["data"]["count"].get<int>(), 10);
  EXPECT_EQ(a["data"]["paths"].size(), a["data"]["count"].get<std::size_t>());
  fs::path first = a["data"]["paths"][0].get<std::string>();
  EXPECT_EQ(first.parent_path(), r / "-клип 100% — кадры");
  EXPECT_EQ(first.filename(), "-клип 100%_001.png");
  EXPECT_EQ(a["data"]["summary"].size(), 10u);
  EXPECT_EQ(peer({"identify", "-format", "%m %wx%h", first.string()}), "PNG 320x240");
  // Two frames stay next to the clip.
  json few = tool("convert_file", {{"path", (r / "-клип 100%.mp4").string()}, {"action", "frames"}, {"fps", 0.5},
                                   {"format", "jpg"}});
  ASSERT_EQ(few["ok"], true) << few.dump();
  EXPECT_LE(few["data"]["count"].get<int>(), 10);
  EXPECT_EQ(fs::path(few["data"]["paths"][0].get<std::string>()), r / "-клип 100%_001.jpg");
}

TEST_F(Engines, OnePictureThroughFfmpegKeepsAPercentName) {
  // Without ImageMagick, pictures go through ffmpeg, whose picture writer reads "%d" as a pattern.
  const fs::path r = room("still %d", {"alpha.png"});
  fs::rename(r / "alpha.png", r / "кадр %d 100%.png");
  fs::path work = r / "work";
  fs::create_directories(work);
  auto made = velora_lib::convert_file::produce(velora_lib::convert_file::Engine::Ffmpeg, "/usr/bin/ffmpeg",
                                                std::nullopt, {r / "кадр %d 100%.png"}, work, "jpg",
                                                velora_lib::convert_file::Action::Convert, {}, nullptr);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, (std::vector<fs::path>{work / "кадр %d 100%.jpg"}));
  EXPECT_EQ(peer({"identify", "-format", "%m %wx%h", (work / "кадр %d 100%.jpg").string()}), "JPEG 64x48");
  // ImageMagick reads the same "%d" as a frame number anywhere in the output path.
  json a = tool("convert_file", {{"path", (r / "кадр %d 100%.png").string()}, {"format", "webp"}});
  ASSERT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["data"]["engine"], "ImageMagick");
  EXPECT_EQ(fs::path(a["data"]["paths"][0].get<std::string>()), r / "кадр %d 100%.webp");
  EXPECT_EQ(peer({"identify", "-format", "%m", (r / "кадр %d 100%.webp").string()}), "WEBP");
}

TEST_F(Engines, AResultKeepsTheBytesOfANameInAnOldCodePage) {
  // «Счёт» in Windows-1251, as an old program writes it: the result is named with the same bytes,
  // and the answer's path, given back to any tool, reaches it.
  const std::string cp1251 = "\xD1\xF7\xB8\xF2";
  const fs::path r = room("code page", {"alpha.png"});
  fs::rename(r / "alpha.png", r / (cp1251 + ".png"));
  json a = tool("convert_file", {{"path", velora_tools::args::shown_path((r / (cp1251 + ".png")).native())},
                                 {"format", "jpg"}});
  ASSERT_EQ(a["ok"], true) << a.dump();
  const std::string told = a["data"]["paths"][0].get<std::string>();
  EXPECT_EQ(told, velora_tools::args::shown_path((r / (cp1251 + ".jpg")).native()));
  EXPECT_TRUE(fs::exists(r / (cp1251 + ".jpg")));
  json info = tool("file_info", {{"path", told}});
  ASSERT_EQ(info["ok"], true) << info.dump();
  // A folder packed into an archive keeps its name's bytes the same way.
  fs::create_directories(r / cp1251);
  fs::copy_file(r / (cp1251 + ".png"), r / cp1251 / "a.png");
  json packed = tool("convert_file", {{"path", velora_tools::args::shown_path((r / cp1251).native())}, {"format", "7z"}});
  ASSERT_EQ(packed["ok"], true) << packed.dump();
  EXPECT_TRUE(fs::exists(r / (cp1251 + ".7z"))) << packed.dump();
  EXPECT_EQ(packed["data"]["paths"][0], velora_tools::args::shown_path((r / (cp1251 + ".7z")).native()));
}

TEST_F(Engines, ALongClipIntoWebmIsAnnouncedBeforeItStarts) {
  const fs::path r = room("long webm");
  // Eleven minutes of a tiny picture: cheap to make, long by its length.
  peer({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=32x24:rate=1:duration=660", "-c:v", "libx264",
        "-preset", "ultrafast", (r / "лекция.mp4").string()});
  json ask = tool("convert_file", {{"path", (r / "лекция.mp4").string()}, {"format", "webm"}});
  ASSERT_EQ(ask["ok"], true) << ask.dump();
  EXPECT_EQ(ask["data"]["done"], false);
  EXPECT_EQ(ask["data"]["needs_confirmation"]["count"], 1);
  EXPECT_EQ(ask["data"]["message"],
            "Перевод в WebM долгий: видео на 11 мин, кодирование займёт до 44 мин. Скажи человеку, сколько ждать, "
            "спроси через ask_user, делать ли, и после «да» вызови convert_file с теми же аргументами и confirm_count: 1.");
  EXPECT_FALSE(fs::exists(r / "лекция.webm"));
  json done = tool("convert_file", {{"path", (r / "лекция.mp4").string()}, {"format", "webm"}, {"confirm_count", 1}});
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(codec_of(ffprobe(r / "лекция.webm"), "video"), "vp9");
}

TEST_F(Engines, CompressToASize) {
  const fs::path r = room("compress", {"шум.mp4"});
  const double target_mb = 0.5;
  json a = tool("convert_file", {{"path", (r / "шум.mp4").string()}, {"action", "compress"}, {"target_mb", target_mb}});
  ASSERT_EQ(a["ok"], true) << a.dump();
  fs::path out = a["data"]["paths"][0].get<std::string>();
  EXPECT_EQ(out.filename(), "шум (сжато).mp4");
  const auto size = fs::file_size(out);
  EXPECT_LT(size, fs::file_size(r / "шум.mp4"));
  // Within the tolerance, or else the second, tighter pass has run: it cannot be above its share.
  EXPECT_LE(static_cast<double>(size), target_mb * 1048576 * 1.05 / 0.8);
  json probe = ffprobe(out);
  EXPECT_EQ(codec_of(probe, "video"), "h264");
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 10.0, 0.2);
  // A size nothing fits in is refused before ffmpeg writes anything.
  json tiny = tool("convert_file", {{"path", (r / "шум.mp4").string()}, {"action", "compress"}, {"target_mb", 0.001}});
  EXPECT_EQ(tiny["ok"], false);
  EXPECT_TRUE(tiny["error"].get<std::string>().starts_with("В 0.001 МБ ролик длиной 10 с не уложить")) << tiny.dump();
}

TEST_F(Engines, PicturesThroughImageMagick) {
  const fs::path r = room("pictures", {"alpha.png", "pages.tiff", "anim.gif", "photo.jpg"});
  fs::copy_file(r / "photo.jpg", r / "quote\"d\nname.jpg");
  struct Case {
    std::string input, format;
    json extra;
    std::string file, identify;
  } cases[] = {
      {"alpha.png", "jpg", json::object(), "alpha.jpg", "JPEG 64x48 sRGB"},
      {"pages.tiff", "png", json::object(), "pages.png", "PNG 40x30 sRGB"},
      {"anim.gif", "png", json::object(), "anim.png", "PNG 30x30 sRGB"},
      {"photo.jpg", "webp", json{{"max_side", 35}}, "photo.webp", "WEBP 35x25 sRGB"},
      {"quote\"d\nname.jpg", "png", json::object(), "quote\"d\nname.png", "PNG 70x50 sRGB"},
  };
  for (const auto& c : cases) {
    json args = {{"path", (r / c.input).string()}, {"format", c.format}};
    args.update(c.extra);
    json a = tool("convert_file", args);
    ASSERT_EQ(a["ok"], true) << c.input << ": " << a.dump();
    EXPECT_EQ(a["data"]["engine"], "ImageMagick");
    fs::path out = a["data"]["paths"][0].get<std::string>();
    EXPECT_EQ(out.filename(), c.file);
    // One frame only, flattened where the target has no transparency.
    std::string id = peer({"identify", "-format", "%m %wx%h %[colorspace]\n", out.string()});
    EXPECT_EQ(id, c.identify + "\n") << c.input;
    EXPECT_TRUE(a["data"]["files"][0].contains("width")) << c.input;
  }
  std::string opaque = peer({"identify", "-format", "%[opaque]", (r / "alpha.jpg").string()});
  EXPECT_TRUE(opaque == "true" || opaque == "True") << opaque;

  // Pictures into one PDF: a page per picture (two for the two-page TIFF), in order, at pixel size.
  json merged = tool("convert_file", {{"paths", {(r / "photo.jpg").string(), (r / "alpha.png").string(),
                                                 (r / "pages.tiff").string()}},
                                      {"action", "merge"}});
  ASSERT_EQ(merged["ok"], true) << merged.dump();
  fs::path pdf = merged["data"]["paths"][0].get<std::string>();
  EXPECT_EQ(pdf.filename(), "photo + ещё 2.pdf");
  EXPECT_EQ(merged["artifacts"][0]["kind"], "pdf");
  EXPECT_EQ(merged["data"]["files"][0]["from_count"], 3);
  peer({"qpdf", "--check", pdf.string()});
  std::string list = peer({"pdfimages", "-list", pdf.string()});
  std::vector<std::string> rows;
  std::istringstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string page, num, type, width, height, color, comp, bpc, enc;
    if (w >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc && std::isdigit(page[0]))
      rows.push_back(page + " " + width + "x" + height + " " + enc);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"1 70x50 jpeg", "2 64x48 image", "3 40x30 image", "4 50x20 image"}));
  std::string info = peer({"pdfinfo", pdf.string()});
  EXPECT_NE(info.find(" 70 x 50 pts"), std::string::npos) << info;
}

TEST_F(Engines, PdfPagesBooksMarkupDjvuAndHtml) {
  const fs::path r = room("documents room", {"twelve.html"});
  // The headless browser prints the page in a folder with spaces.
  json printed = tool("convert_file", {{"path", (r / "twelve.html").string()}, {"format", "pdf"}});
  ASSERT_EQ(printed["ok"], true) << printed.dump();
  EXPECT_EQ(printed["data"]["engine"], "браузер без окна");
  fs::path pdf = printed["data"]["paths"][0].get<std::string>();
  peer({"qpdf", "--check", pdf.string()});
  EXPECT_NE(peer({"pdftotext", pdf.string(), "-"}).find("Страница 12"), std::string::npos);

  // Twelve pages into pictures: a new folder next to the PDF, and a second one on the next run.
  for (const char* want : {"twelve — страницы", "twelve — страницы (2)"}) {
    json pages = tool("convert_file", {{"path", pdf.string()}, {"format", "png"}, {"dpi", 30}});
    ASSERT_EQ(pages["ok"], true) << pages.dump();
    EXPECT_GE(pages["data"]["count"].get<int>(), 12);
    EXPECT_EQ(fs::path(pages["data"]["paths"][11].get<std::string>()).parent_path(), r / want);
  }

  // Page pictures sized with each side rounded, as every page picture of the program (pdftoppm
  // alone makes an A4 page at 150 dpi 1755 high), a turned page turned, a page of another size
  // in between drawn at its own.
  {
    const std::string a4 = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842]";
    const std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                              "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>", a4 + " >>",
                                              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
                                              a4 + " /Rotate 90 >>"};
    std::string bytes = "%PDF-1.4\n", xref;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      xref += fmt::format("{:010} 00000 n \n", bytes.size());
      bytes += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    bytes += fmt::format("xref\n0 {}\n0000000000 65535 f \n{}trailer << /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                         objects.size() + 1, xref, objects.size() + 1, bytes.size());
    velora_testing::spit(r / "a4.pdf", bytes);
    struct Page {
      const char* format;
      json dpi;
      std::vector<std::string> sizes;
    } cases[] = {
        {"png", nullptr, {"1240x1754", "1275x1650", "1754x1240"}},
        {"jpg", 200, {"1653x2339", "1700x2200", "2339x1653"}},
    };
    for (const auto& c : cases) {
      json args = {{"path", (r / "a4.pdf").string()}, {"format", c.format}};
      if (!c.dpi.is_null()) args["dpi"] = c.dpi;
      json pages = tool("convert_file", args);
      ASSERT_EQ(pages["ok"], true) << pages.dump();
      std::vector<std::string> sizes;
      for (const auto& p : pages["data"]["paths"]) {
        sizes.push_back(peer({"identify", "-format", "%wx%h", p.get<std::string>()}));
        fs::remove(p.get<std::string>());
      }
      EXPECT_EQ(sizes, c.sizes) << c.format;
    }
  }

  // Markdown through Pandoc, an EPUB back to text through Calibre.
  velora_testing::spit(r / "заметка.md", "# Заголовок\n\nТекст заметки.\n");
  json docx = tool("convert_file", {{"path", (r / "заметка.md").string()}, {"format", "docx"}});
  ASSERT_EQ(docx["ok"], true) << docx.dump();
  EXPECT_EQ(docx["artifacts"][0]["kind"], "docx");
  EXPECT_NE(peer({"unzip", "-p", docx["data"]["paths"][0].get<std::string>(), "word/document.xml"}).find("Текст заметки"),
            std::string::npos);
  // DjVu from c44, into PDF through ddjvu.
  peer({"convert", "-size", "120x80", "xc:white", "-fill", "black", "-draw", "rectangle 10,10 60,40",
        (r / "scan.ppm").string()});
  peer({"c44", (r / "scan.ppm").string(), (r / "скан.djvu").string()});
  json djvu = tool("convert_file", {{"path", (r / "скан.djvu").string()}, {"format", "pdf"}});
  ASSERT_EQ(djvu["ok"], true) << djvu.dump();
  peer({"qpdf", "--check", djvu["data"]["paths"][0].get<std::string>()});
}

// A stand-in browser in Python: `body` runs with the arguments the program gives a browser read
// (`proxy`, `out` for the PDF, `page`), http.client, os and sys imported.
void stand_in_browser(const fs::path& file, const std::string& body) {
  velora_testing::spit(file, R"(#!/usr/bin/python3
import http.client, os, sys
args = sys.argv[1:]
proxy = next(a.split("=", 1)[1] for a in args if a.startswith("--proxy-server="))
out = next(a.split("=", 1)[1] for a in args if a.startswith("--print-to-pdf="))
page = next(a for a in args if a.startswith("http://"))
)" + body);
  fs::permissions(file, fs::perms::owner_all);
}

// The page's address stands in the browser's command line, which every local user can read: the
// page goes to the first request for it and to nobody after. A stand-in browser asks as the
// browser does (through its proxy), then again as another user would, straight and through the
// proxy; the later ones get no page, and the print, which someone else asked for too, is not
// trusted.
TEST(PagePrinting, ThePageGoesToTheFirstRequestOnly) {
  const fs::path dir = fs::temp_directory_path() / ("velora-page-once-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string secret = "секрет-страницы-77";
  velora_testing::spit(dir / "страница.html", "<html><body><p>" + secret + "</p></body></html>\n");
  const fs::path browser = dir / "browser";
  stand_in_browser(browser, fmt::format(R"(def ask(through_proxy):
    host, port = (proxy if through_proxy else page).split("//", 1)[1].split("/", 1)[0].split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=10)
    c.request("GET", page if through_proxy else "/" + page.split("//", 1)[1].split("/", 1)[1])
    return c.getresponse().read()
for name, through_proxy in (("first", True), ("straight", False), ("proxied", True)):
    open("{0}/" + name, "wb").write(ask(through_proxy))
open(out, "wb").write(b"%PDF-1.4\n")
)", dir.string()));
  fs::create_directories(dir / "work");
  auto made = velora_lib::convert_file::produce(velora_lib::convert_file::Engine::HeadlessBrowser, browser.string(),
                                                std::nullopt, {dir / "страница.html"}, dir / "work", "pdf",
                                                velora_lib::convert_file::Action::Convert, {}, nullptr);
  EXPECT_NE(velora_testing::slurp(dir / "first").find(secret), std::string::npos);
  for (const char* later : {"straight", "proxied"}) {
    ASSERT_TRUE(fs::exists(dir / later)) << later;
    EXPECT_EQ(velora_testing::slurp(dir / later).find(secret), std::string::npos) << later;
  }
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Страницу для печати запросила ещё одна программа на этом компьютере, поэтому PDF не сделан; "
                          "повторите попытку");
  EXPECT_TRUE(fs::is_empty(dir / "work"));
  fs::remove_all(dir);
}

// Another local user's process cannot read the page while it is being printed, even when it asks
// first: the stand-in browser forks a child that becomes "nobody" and asks for the page, straight
// and through the proxy, before the browser itself asks. The child gets the refusal and the
// browser the page, and the print, which no one else of ours asked for, is made.
TEST(PagePrinting, AnotherUsersProcessGetsNoPageAndThePrintIsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path dir = fs::temp_directory_path() / ("velora-page-user-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string secret = "секрет-страницы-91";
  velora_testing::spit(dir / "страница.html", "<html><body><p>" + secret + "</p></body></html>\n");
  const fs::path browser = dir / "browser";
  stand_in_browser(browser, fmt::format(R"(import pwd
def ask(through_proxy):
    host, port = (proxy if through_proxy else page).split("//", 1)[1].split("/", 1)[0].split(":")
    try:
        c = http.client.HTTPConnection(host, int(port), timeout=10)
        c.request("GET", page if through_proxy else "/" + page.split("//", 1)[1].split("/", 1)[1])
        return c.getresponse().read()
    except Exception as e:
        return ("failed: %s" % e).encode()
nobody = pwd.getpwnam("nobody")
r, w = os.pipe()
child = os.fork()
if child == 0:
    os.close(r)
    os.setgroups([])
    os.setgid(nobody.pw_gid)
    os.setuid(nobody.pw_uid)
    os.write(w, ask(False) + b"|" + ask(True))
    os._exit(0)
os.close(w)
theirs = b""
while True:
    chunk = os.read(r, 65536)
    if not chunk:
        break
    theirs += chunk
os.waitpid(child, 0)
open("{0}/theirs", "wb").write(theirs)
open("{0}/ours", "wb").write(ask(True))
open(out, "wb").write(b"%PDF-1.4\n")
)", dir.string()));
  fs::create_directories(dir / "work");
  auto made = velora_lib::convert_file::produce(velora_lib::convert_file::Engine::HeadlessBrowser, browser.string(),
                                                std::nullopt, {dir / "страница.html"}, dir / "work", "pdf",
                                                velora_lib::convert_file::Action::Convert, {}, nullptr);
  ASSERT_TRUE(fs::exists(dir / "theirs"));
  EXPECT_EQ(velora_testing::slurp(dir / "theirs").find(secret), std::string::npos) << velora_testing::slurp(dir / "theirs");
  EXPECT_NE(velora_testing::slurp(dir / "ours").find(secret), std::string::npos);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->size(), 1u);
  EXPECT_EQ(velora_testing::slurp(made->front()), "%PDF-1.4\n");
  fs::remove_all(dir);
}

TEST_F(Engines, DownloadedPagesAndNotesCarryNoLocalFileAndCallNobody) {
  const fs::path r = room("downloads");
  // What a downloaded file must not reach: a text and a picture of the user's, and a tracker.
  const fs::path secrets = room("private");
  velora_testing::spit(secrets / "secret.txt", "секрет-4242\n");
  peer({"convert", "-size", "37x23", "xc:orange", (secrets / "secret.png").string()});
  velora_testing::LoopbackTracker tracker;
  const std::string secret_txt = "file://" + (secrets / "secret.txt").string();
  const std::string secret_png = (secrets / "secret.png").string();

  velora_testing::spit(r / "страница.html",
                       "<html><head><link rel=\"stylesheet\" href=\"" + tracker.url("s.css") +
                           "\"><meta http-equiv=\"refresh\" content=\"0;url=" + secret_txt +
                           "\"></head><body><p>Видимый текст</p><iframe src=\"" + secret_txt +
                           "\"></iframe><img src=\"file://" + secret_png + "\"><img src=\"" + tracker.url("p.png") +
                           "\"><script>fetch(\"" + tracker.url("js") + "\")</script></body></html>\n");
  json pdf = tool("convert_file", {{"path", (r / "страница.html").string()}, {"format", "pdf"}});
  ASSERT_EQ(pdf["ok"], true) << pdf.dump();
  const std::string pdf_path = pdf["data"]["paths"][0].get<std::string>();
  const std::string printed = peer({"pdftotext", pdf_path, "-"});
  EXPECT_NE(printed.find("Видимый текст"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("секрет-4242"), std::string::npos) << printed;
  EXPECT_EQ(peer({"pdfimages", "-list", pdf_path}).find(" 37     23 "), std::string::npos);

  velora_testing::spit(r / "заметка.md", "# Заметка\n\n![свой](" + secret_png + ")\n\n![чужой](" +
                                             tracker.url("m.png") + ")\n\n<img src=\"" + secret_png +
                                             "\">\n\n![рядом](secret.png)\n");
  fs::copy_file(secrets / "secret.png", r / "secret.png");
  for (const char* format : {"docx", "epub"}) {
    json made = tool("convert_file", {{"path", (r / "заметка.md").string()}, {"format", format}});
    ASSERT_EQ(made["ok"], true) << made.dump();
    const std::string listing = peer({"unzip", "-l", made["data"]["paths"][0].get<std::string>()});
    EXPECT_NE(listing.find(std::string(format) == "docx" ? "word/document.xml" : "EPUB/"), std::string::npos);
    EXPECT_EQ(listing.find(".png"), std::string::npos) << format << ": " << listing;
  }
  EXPECT_FALSE(tracker.contacted());
}

// A downloaded Markdown file may carry raw blocks and inlines written for the target's own format,
// which Pandoc copies into the result unread: an OpenDocument picture, a Word or RTF field, a TeX
// include, each naming a web address or a file that whoever opens the result fetches. None of them
// reaches a converted document, wherever it stands (in the text, in a line, in the title); the
// text around them does, and so does raw HTML that loads nothing.
TEST_F(Engines, RawBlocksOfOtherFormatsNameNothingOutsideTheDocument) {
  const fs::path r = room("raw blocks");
  const fs::path secrets = room("private raw");
  peer({"convert", "-size", "17x13", "xc:orange", (secrets / "secret.png").string()});
  velora_testing::LoopbackTracker tracker;
  const std::string file = (secrets / "secret.png").string();
  const std::string web = tracker.url("pixel.png");
  const std::string picture = "<draw:frame><draw:image xlink:href=\"" + web +
                              "\" xlink:type=\"simple\" xlink:show=\"embed\" xlink:actuate=\"onLoad\"/></draw:frame>";
  const std::string field = "INCLUDEPICTURE &quot;" + web + "&quot; \\d";
  velora_testing::spit(
      r / "заметка.md",
      "---\ntitle: \"Title-text `<draw:image xlink:href=\\\"file://" + file + "\\\"/>`{=opendocument}\"\n---\n\n"
      "Visible-text-5151.\n\n"
      "```{=opendocument}\n<text:p>" + picture + "</text:p>\n```\n\n"
      "Line-text `<draw:image xlink:href=\"file://" + file + "\"/>`{=opendocument} and `<w:fldSimple w:instr=\"" +
      field + "\"/>`{=openxml} after.\n\n"
      "```{=openxml}\n<w:p><w:fldSimple w:instr=\"" + field + "\"><w:r><w:t>x</w:t></w:r></w:fldSimple></w:p>\n```\n\n"
      "```{=rtf}\n{\\field{\\*\\fldinst INCLUDEPICTURE \"" + web + "\" \\\\d}{\\fldrslt x}}\n```\n\n"
      "```{=latex}\n\\includegraphics{" + file + "}\n```\n\n"
      "```{=context}\n\\externalfigure[" + file + "]\n```\n\n"
      "```{=html}\n<img src=\"" + web + "\">\n```\n\n"
      "```{=html}\n<p>Raw-html-4242</p>\n```\n");
  const std::string address = "127.0.0.1:" + std::to_string(tracker.port());
  for (const char* format : {"odt", "docx", "rtf", "epub"}) {
    SCOPED_TRACE(format);
    json made = tool("convert_file", {{"path", (r / "заметка.md").string()}, {"format", format}});
    ASSERT_EQ(made["ok"], true) << made.dump();
    const std::string out = made["data"]["paths"][0].get<std::string>();
    const std::string inside = std::string(format) == "rtf" ? velora_testing::slurp(out) : peer({"unzip", "-p", out});
    EXPECT_NE(inside.find("Visible-text-5151"), std::string::npos);
    EXPECT_NE(inside.find("Line-text"), std::string::npos);
    for (const std::string& outside : {address, file, std::string("INCLUDEPICTURE"), std::string("includegraphics"),
                                       std::string("externalfigure"), std::string("file://")}) {
      EXPECT_EQ(inside.find(outside), std::string::npos) << outside;
    }
    if (std::string(format) == "epub") {
      EXPECT_NE(inside.find("Raw-html-4242"), std::string::npos);
    }
    fs::remove(out);
  }
  EXPECT_FALSE(tracker.contacted());
}

// A book's metadata may name files to take in (its cover, style sheets, fonts), as may a downloaded
// page's <meta> lines: the EPUB made from it holds no byte of a file outside what was converted.
// The program makes its books in one long-lived process, which has long learnt by then that
// Debian's Pandoc writes EPUB only outside its sandbox: so here, after a first plain book.
TEST_F(Engines, BookMetadataTakesInNoOutsideFile) {
  const fs::path r = room("book from notes");
  const fs::path secrets = room("private papers");
  peer({"convert", "-size", "41x29", "plasma:fractal", "-seed", "11", (secrets / "passport.png").string()});
  velora_testing::spit(secrets / "style.css", "p { color: red } /* стиль-секрет-7731 */\n");
  velora_testing::spit(secrets / "font.ttf", "шрифт-секрет-9151\n");
  const std::string png = (secrets / "passport.png").string(), css = (secrets / "style.css").string(),
                    font = (secrets / "font.ttf").string();
  velora_testing::spit(r / "простая.md", "# Глава\n\nТекст.\n");
  velora_testing::spit(r / "книга.md", "---\ntitle: Книга\ncover-image: " + png + "\nepub-cover-image: " + png +
                                           "\nstylesheet: " + css + "\ncss:\n- " + css + "\nepub-embed-font: " + font +
                                           "\n---\n\n# Глава\n\nТекст книги.\n\n<video poster=\"" + png +
                                           "\"></video>\n");
  velora_testing::spit(r / "страница.html", "<html><head><title>Страница</title><meta name=\"cover-image\" content=\"" +
                                                png + "\"><meta name=\"stylesheet\" content=\"" + css +
                                                "\"></head><body><p>Текст книги.</p></body></html>\n");
  const std::string secret_png = velora_testing::slurp(secrets / "passport.png");
  for (const char* source : {"простая.md", "книга.md", "страница.html"}) {
    SCOPED_TRACE(source);
    auto made = velora_lib::convert_file::convert_file({{"path", (r / source).string()}, {"format", "epub"}}, nullptr);
    ASSERT_TRUE(made) << made.error();
    const std::string epub = made->paths.at(0);
    const std::string inside = peer({"unzip", "-p", epub});
    EXPECT_NE(inside.find("Текст"), std::string::npos);
    EXPECT_EQ(inside.find("стиль-секрет-7731"), std::string::npos);
    EXPECT_EQ(inside.find("шрифт-секрет-9151"), std::string::npos);
    EXPECT_EQ(inside.find(secret_png), std::string::npos) << "the outside picture is in the book";
    EXPECT_EQ(peer({"unzip", "-l", epub}).find(".png"), std::string::npos);
    fs::remove(epub);
  }
}

// An EPUB must name a title, and its table of contents must hold no empty link: a book made from a
// text without a title of its own takes its file's name, so it passes epubcheck (asked of the books
// without one: each check starts a Java machine), while a title the text brings (an HTML title, a
// YAML block) stays the book's.
TEST_F(Engines, EveryBookPassesEpubcheck) {
  const fs::path r = room("books to check");
  const struct {
    const char* source;
    const char* text;
    const char* title;
    bool own_title = false;
  } cases[] = {
      // No heading either; a name that a metadata value on Pandoc's command line would read as true.
      {"yes.md", "Просто текст.\n\nВторой абзац.\n", "yes"},
      {"страница & co.html", "<html><body><p>Привет</p></body></html>\n", "страница &amp; co"},
      {"своя.html", "<html><head><title>Своя страница</title></head><body><p>Привет</p></body></html>\n", "Своя страница",
       true},
      {"книга.md", "---\ntitle: Из YAML\n---\n\nТекст.\n", "Из YAML", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    velora_testing::spit(r / c.source, c.text);
    auto made = velora_lib::convert_file::convert_file({{"path", (r / c.source).string()}, {"format", "epub"}}, nullptr);
    ASSERT_TRUE(made) << made.error();
    const std::string epub = made->paths.at(0);
    if (!c.own_title) {
      const std::string verdict = peer({"java", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-jar",
                                        "/usr/share/java/epubcheck.jar", epub},
                                       false);
      EXPECT_NE(verdict.find("No errors or warnings detected"), std::string::npos) << verdict;
    }
    EXPECT_NE(peer({"unzip", "-p", epub, "EPUB/content.opf"}).find(std::string(">") + c.title + "</dc:title>"),
              std::string::npos);
    fs::remove(epub);
  }
}

// Debian's Pandoc cannot write Word in its sandbox as it stands (its data files are out of reach
// there). Once a Pandoc was found so, every later call, each in a process of its own as the
// program makes them, converts in one sandboxed run that starts no run bound to fail; a document's
// includes stay out, and a Pandoc that changed is asked anew.
TEST_F(Engines, MarkdownToWordStartsNoRunBoundToFail) {
  const fs::path r = room("pandoc runs");
  const auto real = velora_lib::programs::locate("pandoc");
  ASSERT_TRUE(real);
  fs::create_directories(r / "bin");
  const fs::path log = r / "runs.log";
  // A Pandoc that notes every run with its exit code; `version` stands in for another Pandoc's.
  auto pandoc_on_path = [&](const std::string& version) {
    std::string script = "#!/bin/sh\n";
    if (!version.empty()) script += "if [ \"$1\" = --version ]; then echo 'pandoc " + version + "'; exit 0; fi\n";
    script += "'" + *real + "' \"$@\"\nrc=$?\nprintf '%s %s\\n' \"$rc\" \"$*\" >> '" + log.string() + "'\nexit $rc\n";
    velora_testing::spit(r / "bin" / "pandoc", script);
    fs::permissions(r / "bin" / "pandoc", fs::perms::owner_all);
  };
  // The tool's process finds its Pandoc on the PATH it inherits.
  const std::string own_path = std::getenv("PATH");
  struct PathBack {
    std::string path;
    ~PathBack() { ::setenv("PATH", path.c_str(), 1); }
  } path_back{own_path};
  ::setenv("PATH", ((r / "bin").string() + ":" + own_path).c_str(), 1);
  auto runs_of = [&](const fs::path& source, const std::function<void(const fs::path&)>& check = {}) {
    fs::remove(log);
    json made = tool("convert_file", {{"path", source.string()}, {"format", "docx"}});
    EXPECT_EQ(made["ok"], true) << made.dump();
    if (check && made["ok"] == true) check(made["data"]["paths"][0].get<std::string>());
    std::vector<std::string> runs;
    std::istringstream lines(fs::exists(log) ? velora_testing::slurp(log) : std::string());
    for (std::string line; std::getline(lines, line);) runs.push_back(line);
    if (made["ok"] == true) fs::remove(made["data"]["paths"][0].get<std::string>());
    return std::pair{made, runs};
  };
  auto failed_runs = [](const std::vector<std::string>& runs) {
    return std::count_if(runs.begin(), runs.end(), [](const std::string& run) { return !run.starts_with("0 "); });
  };
  velora_testing::spit(r / "заметка.md", "# Заголовок\n\nТекст заметки.\n");
  const fs::path secrets = room("private notes");
  velora_testing::spit(secrets / "secret.txt", "секрет-5150\n");
  velora_testing::spit(r / "сборка.rst", "Сборка\n======\n\n.. include:: " + (secrets / "secret.txt").string() +
                                             "\n\nТекст сборки.\n");

  pandoc_on_path("");
  runs_of(r / "заметка.md");  // the first call may learn what this Pandoc's sandbox cannot write
  for (int call = 0; call < 2; ++call) {
    auto [made, runs] = runs_of(r / "заметка.md", [&](const fs::path& docx) {
      EXPECT_NE(peer({"unzip", "-p", docx.string(), "word/document.xml"}).find("Текст заметки"), std::string::npos);
      // Written when it was made, not at the sandbox's standing clock.
      EXPECT_EQ(peer({"unzip", "-p", docx.string(), "docProps/core.xml"}).find("1970-"), std::string::npos);
    });
    EXPECT_EQ(failed_runs(runs), 0) << ::testing::PrintToString(runs);
    EXPECT_EQ(runs.size(), 1u) << ::testing::PrintToString(runs);
  }
  // A document's includes are still kept out: its read is sandboxed.
  {
    fs::remove(log);
    json made = tool("convert_file", {{"path", (r / "сборка.rst").string()}, {"format", "docx"}});
    ASSERT_EQ(made["ok"], true) << made.dump();
    const std::string text = peer({"unzip", "-p", made["data"]["paths"][0].get<std::string>(), "word/document.xml"});
    EXPECT_NE(text.find("Текст сборки"), std::string::npos);
    EXPECT_EQ(text.find("секрет-5150"), std::string::npos);
  }
  // Another Pandoc in the same place is asked anew.
  pandoc_on_path("99.0");
  auto [made, runs] = runs_of(r / "заметка.md");
  EXPECT_GE(failed_runs(runs), 1) << ::testing::PrintToString(runs);
}

TEST_F(Engines, PictureNamesAreNeverReadAsImageMagickSyntax) {
  const fs::path r = room("magick names", {"photo.jpg", "alpha.png"});
  // "[0]" is a real part of the name; a file the pattern would match lies next to it.
  fs::rename(r / "alpha.png", r / "scan[0].png");
  fs::copy_file(r / "photo.jpg", r / "scan0.png");
  // A "picture" that is a vector drawing pulling in another picture from the disk.
  peer({"convert", "-size", "37x23", "xc:orange", (r / "secret.png").string()});
  velora_testing::spit(r / "drawing.png",
                       "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                       "width=\"37\" height=\"23\"><image xlink:href=\"" + (r / "secret.png").string() +
                           "\" width=\"37\" height=\"23\"/></svg>\n");
  json a = tool("convert_file", {{"path", (r / "scan[0].png").string()}, {"format", "jpg"}});
  ASSERT_EQ(a["ok"], true) << a.dump();
  fs::path out = a["data"]["paths"][0].get<std::string>();
  EXPECT_EQ(out, r / "scan[0].jpg");
  // The peer reads names the same way: it gets a copy.
  fs::copy_file(out, r / "result.jpg");
  EXPECT_EQ(peer({"identify", "-format", "%m %wx%h", (r / "result.jpg").string()}), "JPEG 64x48");

  json drawn = tool("convert_file", {{"path", (r / "drawing.png").string()}, {"format", "jpg"}});
  EXPECT_EQ(drawn["ok"], false) << drawn.dump();
  EXPECT_FALSE(fs::exists(r / "drawing.jpg"));
  // The message names the user's file, never a folder of ours.
  const std::string error = drawn.value("error", "");
  EXPECT_TRUE(error.starts_with("ImageMagick не смог")) << error;
  EXPECT_NE(error.find((r / "drawing.png").string()), std::string::npos) << error;
  EXPECT_EQ(error.find("pictures-"), std::string::npos) << error;
  EXPECT_EQ(error.find(".velora-convert-"), std::string::npos) << error;
  EXPECT_EQ(error.find("/proc/"), std::string::npos) << error;
}

TEST_F(Engines, BookBackToTextThroughCalibre) {
  if (!velora_lib::programs::locate("ebook-convert")) {
    GTEST_SKIP() << "Calibre's ebook-convert is not installed (scripts/bootstrap installs the calibre package)";
  }
  const fs::path r = room("book");
  velora_testing::spit(r / "книга.md", "# Глава\n\nТекст книги.\n");
  peer({"pandoc", (r / "книга.md").string(), "-o", (r / "книга.epub").string()});
  json txt = tool("convert_file", {{"path", (r / "книга.epub").string()}, {"format", "txt"}});
  ASSERT_EQ(txt["ok"], true) << txt.dump();
  EXPECT_EQ(txt["data"]["engine"], "Calibre (ebook-convert)");
  EXPECT_NE(velora_testing::slurp(txt["data"]["paths"][0].get<std::string>()).find("Текст книги"), std::string::npos);
}

TEST_F(Engines, FolderIntoSevenZip) {
  const fs::path r = room("pack");
  const fs::path folder = r / "-Фото отпуск";
  fs::create_directories(folder / "вложенная");
  velora_testing::spit(folder / "a.txt", "a");
  velora_testing::spit(folder / "b.txt", "b");
  velora_testing::spit(folder / "вложенная" / "c.txt", "c");
  fs::create_directory_symlink("..", folder / "вложенная" / "петля");  // a loop back up
  json a = tool("convert_file", {{"path", folder.string()}, {"format", "7z"}});
  ASSERT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["data"]["engine"], "7-Zip");
  EXPECT_EQ(a["data"]["files"][0]["files_inside"], 3);
  fs::path archive = a["data"]["paths"][0].get<std::string>();
  EXPECT_EQ(archive, r / "-Фото отпуск.7z");
  peer({"7z", "t", archive.string()});
  std::string names = peer({"bsdtar", "-tf", archive.string()});
  EXPECT_NE(names.find("-Фото отпуск/вложенная/c.txt"), std::string::npos) << names;
  // Packed into itself, the folder given with a trailing "/": the archive being written is neither
  // packed nor counted, and the summary counts in Russian.
  json into = tool("convert_file", {{"path", folder.string() + "/"}, {"format", "7z"}, {"output", folder.string()}});
  ASSERT_EQ(into["ok"], true) << into.dump();
  EXPECT_EQ(into["data"]["files"][0]["files_inside"], 3);
  EXPECT_EQ(into["data"]["files"][0]["from"], "-Фото отпуск");
  EXPECT_TRUE(into["data"]["summary"][0].get<std::string>().starts_with("папка -Фото отпуск (3 файла) → -Фото отпуск.7z"))
      << into.dump();
  std::string inner = peer({"bsdtar", "-tf", into["data"]["paths"][0].get<std::string>()});
  EXPECT_EQ(inner.find(".velora-convert-"), std::string::npos) << inner;
  EXPECT_EQ(inner.find(".7z"), std::string::npos) << inner;
  json zip = tool("convert_file", {{"path", folder.string()}, {"format", "zip"}});
  EXPECT_EQ(zip["error"], "ZIP собирает create_archive");
}

// Where the packer cannot make the destination or put the finished archive there, the answer names
// what the system refused, with the system's words in the one shape every tool gives them.
TEST_F(Engines, FolderPackingFailuresNameWhatTheSystemRefused) {
  namespace cf = velora_lib::convert_file;
  const fs::path r = room("pack-fails");
  const fs::path folder = r / "Фото";
  velora_testing::spit(folder / "a.txt", "a");
  velora_testing::spit(r / "файл", "не папка");
  // The archive's first free name fits the name limit, the next one with " (2)" does not.
  const std::string long_name(252, 'a');
  velora_testing::spit(r / long_name / "a.txt", "a");
  velora_testing::spit(r / (long_name + ".7z"), "занято");
  struct Case {
    const char* what;
    fs::path folder;
    std::optional<fs::path> output;
    std::string error;
  } cases[] = {
      {"destination under a file", folder, r / "файл" / "архивы",
       "Не открыть папку " + (r / "файл" / "архивы").string() + ": Not a directory (os error 20)"},
      {"final name over the limit", r / long_name, std::nullopt,
       "Не удалось положить " + (r / (long_name + " (2).7z")).string() + " на место: File name too long (os error 36)"},
  };
  for (const auto& c : cases) {
    auto a = cf::pack_folder(c.folder, "7z", c.output, nullptr);
    ASSERT_FALSE(a) << c.what;
    EXPECT_EQ(a.error(), c.error) << c.what;
  }
  // Nothing of the work is left behind.
  for (const auto& e : fs::directory_iterator(r)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".velora-convert-")) << e.path();
  }
}

TEST_F(Engines, BadInputGetsClearTexts) {
  const fs::path r = room("bad");
  velora_testing::spit(r / "empty.mp4", "");
  velora_testing::spit(r / "text.mp4", "это не видео\n");
  velora_testing::spit(r / "broken.pdf", "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 9 0 R >> endobj\ntrailer << /Root 1 0 R >>\n");
  // A picture cut short, and a book cut in half: the engines' tracebacks and switches stay in the log.
  peer({"convert", "-size", "64x48", "gradient:red-blue", (r / "цел.png").string()});
  velora_testing::spit(r / "скан.png", velora_testing::slurp(r / "цел.png").substr(0, 200));
  const bool calibre = velora_lib::programs::locate("ebook-convert").has_value();
  const fs::path books = room("bad books");
  if (calibre) {
    velora_testing::spit(books / "рассказ.md", "# Глава\n\nТекст рассказа.\n");
    peer({"pandoc", (books / "рассказ.md").string(), "-o", (books / "рассказ.epub").string()});
    const std::string book = velora_testing::slurp(books / "рассказ.epub");
    velora_testing::spit(books / "сломан.epub", book.substr(0, book.size() / 2));
  }
  const auto path = [&](const char* name) { return (r / name).string(); };
  struct Case {
    json args;
    std::string starts;
    bool whole = false;  // the error is exactly `starts`
  } cases[] = {
      {{{"path", path("empty.mp4")}, {"format", "mkv"}},
       "FFmpeg не смог прочитать «" + path("empty.mp4") + "»: файл повреждён или это не MP4", true},
      {{{"path", path("text.mp4")}, {"format", "mkv"}},
       "FFmpeg не смог прочитать «" + path("text.mp4") + "»: файл повреждён или это не MP4", true},
      {{{"path", path("broken.pdf")}, {"format", "png"}},
       "Poppler не смог прочитать «" + path("broken.pdf") + "»: файл повреждён или это не PDF", true},
      {{{"path", path("скан.png")}, {"format", "jpg"}},
       "ImageMagick не смог прочитать «" + path("скан.png") + "»: файл повреждён или это не PNG", true},
      {{{"path", (r / "нет.mp4").string()}, {"format", "mkv"}}, "Нет такого файла или папки: "},
      {{{"path", (r / "empty.mp4").string()}, {"format", "mp4"}}, "Файл уже в формате .mp4 — переводить не во что"},
      {{{"path", r.string()}, {"format", "docx"}}, "В " + r.string() + " нет файлов, которые переводятся в .docx"},
      // Only 7z and zip pack a folder; named for a folder, any other format is one for its files.
      {{{"path", r.string()}, {"format", "tar"}}, "В " + r.string() + " нет файлов, которые переводятся в .tar"},
  };
  for (const auto& c : cases) {
    json a = tool("convert_file", c.args);
    EXPECT_EQ(a["ok"], false) << a.dump();
    if (c.whole) EXPECT_EQ(a.value("error", ""), c.starts);
    else EXPECT_TRUE(a.value("error", "").starts_with(c.starts)) << a.dump();
  }
  if (calibre) {
    const std::string broken_book = (books / "сломан.epub").string();
    json broken = tool("convert_file", {{"path", broken_book}, {"format", "docx"}});
    EXPECT_EQ(broken.value("error", ""), "Calibre не смог прочитать «" + broken_book + "»: файл повреждён или это не EPUB");
  }
  // The same engines take the whole files as before.
  json picture = tool("convert_file", {{"path", path("цел.png")}, {"format", "jpg"}});
  EXPECT_EQ(picture["ok"], true) << picture.dump();
  if (calibre) {
    json book = tool("convert_file", {{"path", (books / "рассказ.epub").string()}, {"format", "docx"}});
    EXPECT_EQ(book["ok"], true) << book.dump();
  }
}

TEST_F(Engines, CancelDuringALongFfmpegLeavesNoProcess) {
  const fs::path r = room("cancel");
  // 720p into VP9 takes far longer than this test waits.
  peer({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=20", "-c:v", "libx264",
        "-preset", "ultrafast", (r / "long.mp4").string()});
  velora_tools::cancel::CancelState state;
  auto guard = state.register_call("long");
  std::optional<std::expected<velora_lib::convert_file::Outcome, std::string>> answer;
  std::thread call([&] { answer = velora_lib::convert_file::convert_file(
                             json{{"path", (r / "long.mp4").string()}, {"format", "webm"}}, guard); });
  // The encoder runs once a child of ours is ffmpeg itself (not the probe).
  auto ffmpeg_pid = [] { return velora_testing::child_named(::getpid(), "ffmpeg"); };
  pid_t pid = 0;
  for (auto until = Clock::now() + 60s; Clock::now() < until && !(pid = ffmpeg_pid());) std::this_thread::sleep_for(5ms);
  ASSERT_GT(pid, 0) << "ffmpeg did not start";
  state.cancel("long");
  // Killed by the cancel itself: no live process of its group is left, read from /proc.
  EXPECT_TRUE(velora_testing::group_ends_within(pid, 5s));
  call.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), "Выполнение остановлено пользователем");
  EXPECT_FALSE(fs::exists(r / "long.webm"));
}

// A browser runs as many processes, each reserving far more address space than it uses, so its
// processes are held to the engines' memory together: a stand-in whose three children hold 90 MB
// each (none of them near the limit alone) is stopped with the sentence well before it would end,
// and nothing of it goes on; the same stand-in holding 10 MB each prints its page.
TEST(PagePrinting, ABrowserWhoseProcessesTogetherPassTheEnginesMemoryIsStopped) {
  namespace cf = velora_lib::convert_file;
  namespace programs = velora_lib::programs;
  const fs::path dir = fs::temp_directory_path() / ("velora-page-memory-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  velora_testing::spit(dir / "страница.html", "<html><body><p>Страница</p></body></html>\n");
  const fs::path browser = dir / "browser";
  stand_in_browser(browser, fmt::format(R"(import time
host, port = proxy.split("//", 1)[1].split(":")
c = http.client.HTTPConnection(host, int(port), timeout=10)
c.request("GET", page)
c.getresponse().read()
megabytes, hold, empty = (int(v) for v in open("{0}/load").read().split())
for i in range(3):
    if os.fork() == 0:
        open("{0}/child-%d" % i, "w").write(str(os.getpid()))
        held = b"\1" * (megabytes << 20)
        time.sleep(hold)
        os._exit(0)
for i in range(3):
    os.wait()
open(out, "wb").write(b"" if empty else b"%PDF-1.4\n")
)", dir.string()));
  programs::testing::set_engine_address_space(200u << 20);
  struct Back {
    ~Back() { velora_lib::programs::testing::set_engine_address_space(std::nullopt); }
  } back;
  // An empty print (a browser that could not make its profile ends well all the same) is no result.
  const struct {
    int megabytes, hold;
    bool empty;
    const char* error;
  } cases[] = {
      {90, 60, false,
       "браузер без окна остановлен: его процессы заняли больше 200 МБ памяти — этот файл требует памяти без меры, его "
       "не перевожу; ничего не сохранено"},
      {10, 1, false, nullptr},
      {10, 1, true, "браузер без окна отработала, но файла результата нет"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} MB, empty {}", c.megabytes, c.empty));
    velora_testing::spit(dir / "load", fmt::format("{} {} {}\n", c.megabytes, c.hold, c.empty ? 1 : 0));
    fs::remove_all(dir / "work");
    fs::create_directories(dir / "work");
    const auto started = Clock::now();
    auto made = cf::produce(cf::Engine::HeadlessBrowser, browser.string(), std::nullopt, {dir / "страница.html"},
                            dir / "work", "pdf", cf::Action::Convert, {}, nullptr);
    if (!c.error) {
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(velora_testing::slurp(made->at(0)), "%PDF-1.4\n");
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.error);
    EXPECT_TRUE(fs::is_empty(dir / "work"));
    if (c.empty) continue;
    EXPECT_LT(Clock::now() - started, 30s);
    for (int i = 0; i < 3; ++i) {
      const std::string child = velora_testing::slurp(dir / fmt::format("child-{}", i));
      ASSERT_FALSE(child.empty());
      // Killed with its group: gone, or a zombie whose parent went too.
      const fs::path proc = "/proc/" + child;
      auto ended = [&] {
        const auto stat = velora_testing::proc_stat(proc);
        return !stat || stat->state == 'Z';
      };
      for (auto until = Clock::now() + 5s; Clock::now() < until && !ended();) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(ended()) << child;
    }
  }
  fs::remove_all(dir);
}

// Calibre's PDF output draws through its web engine, which cannot start under an address-space
// limit: a book converts to PDF as an ordinary user does it (not root, whose Calibre refuses that
// engine anyway), with every limit of the program in force.
TEST_F(Engines, BooksIntoPdfAsAnOrdinaryUserUnderEveryLimit) {
  if (!velora_lib::programs::locate("ebook-convert")) {
    GTEST_SKIP() << "Calibre's ebook-convert is not installed (scripts/bootstrap installs the calibre package)";
  }
  const fs::path r = room("books for pdf");
  const fs::path home = r / "home";
  fs::create_directories(home);
  for (const auto& p : {r, home}) fs::permissions(p, fs::perms::all);
  velora_testing::spit(r / "повесть.md", "---\ntitle: Повесть\n---\n\n# Глава\n\nТекст повести в EPUB.\n");
  peer({"pandoc", (r / "повесть.md").string(), "-o", (r / "повесть.epub").string()});
  velora_testing::spit(r / "рассказ.fb2",
                       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<FictionBook "
                       "xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\"><description><title-info><genre>prose</genre>"
                       "<author><first-name>Иван</first-name><last-name>Петров</last-name></author><book-title>Рассказ"
                       "</book-title><lang>ru</lang></title-info></description><body><section><title><p>Глава</p>"
                       "</title><p>Текст рассказа в FB2.</p></section></body></FictionBook>\n");
  // As root the runner is started as another user, with a copy of the runner and a temporary folder
  // of its own, whatever the test's TMPDIR is.
  const velora_testing::OrdinaryUserTool runner(VELORA_BINARY_DIR);
  for (const auto& [book, words] : {std::pair{"повесть.epub", "Текст повести в EPUB."},
                                    std::pair{"рассказ.fb2", "Текст рассказа в FB2."}}) {
    SCOPED_TRACE(book);
    const json request = {{"name", "convert_file"},
                          {"args", {{"path", (r / book).string()}, {"format", "pdf"}}},
                          {"call_id", "books"},
                          {"task_id", "books"}};
    const auto argv = runner.argv(request.dump(), {"HOME=" + home.string()});
    cp::Command c{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}};
    auto ran = cp::run(c, cp::Watch{.limit = 600s});
    ASSERT_TRUE(ran);
    const json answer = json::parse(ran->out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << "the runner gave no answer; it said: " << ran->err;
    ASSERT_EQ(answer.value("ok", false), true) << ran->out << ran->err;
    EXPECT_EQ(answer["data"]["engine"], "Calibre (ebook-convert)");
    const std::string pdf = answer["data"]["paths"][0].get<std::string>();
    peer({"qpdf", "--check", pdf});
    EXPECT_NE(peer({"pdftotext", pdf, "-"}).find(words), std::string::npos);
  }
}

// Calibre unpacks a whole book before it reads a page. It unpacks into the engine's temporary
// folder inside the job's work folder, where the output budget measures it and whatever ends the
// job removes it: a stand-in that unpacks past the budget is stopped by it, one the user stops
// leaves nothing. A book whose ZIP declares more than the budget is refused before anything runs;
// the same book without that entry converts through Calibre itself.
TEST_F(Engines, ABookUnpacksInsideItsWorkFolderAndOneDeclaringMoreThanTheBudgetIsRefused) {
  namespace cf = velora_lib::convert_file;
  const fs::path r = room("unpacking");
  const fs::path work = r / "work";
  const fs::path unpacking = r / "ebook-convert";
  velora_testing::spit(unpacking, "#!/bin/sh\nd=\"${TMPDIR:-/tmp}/calibre-unpacked-" + std::to_string(::getpid()) +
                                      "\"\nmkdir -p \"$d\"\necho \"$d\" > '" + (r / "unpacked-at").string() +
                                      "'\nhead -c 12000000 /dev/zero > \"$d/content\"\necho done >> '" +
                                      (r / "unpacked-at").string() + "'\nexec sleep 20\n");
  fs::permissions(unpacking, fs::perms::owner_all);
  velora_testing::spit(r / "книга.md", "# Глава\n\nТекст книги.\n");
  peer({"pandoc", (r / "книга.md").string(), "-o", (r / "книга.epub").string()});
  cf::testing::set_media_output_budget(4u << 20);
  struct Back {
    ~Back() { velora_lib::convert_file::testing::set_media_output_budget(std::nullopt); }
  } back;
  auto convert = [&](const std::string& program, const fs::path& book, const std::string& format,
                     const velora_tools::cancel::CancelGuardPtr& guard = nullptr) {
    fs::remove_all(work);
    fs::create_directories(work);
    return cf::produce(cf::Engine::EbookConvert, program, std::nullopt, {book}, work, format, cf::Action::Convert, {},
                       guard);
  };
  auto unpacked_at = [&] {
    std::istringstream lines(velora_testing::slurp(r / "unpacked-at"));
    std::string first;
    std::getline(lines, first);
    return fs::path(first);
  };

  fs::remove(r / "unpacked-at");
  auto stopped = convert(unpacking.string(), r / "книга.epub", "txt");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().starts_with("Calibre (ebook-convert) остановлен: результат перерос 4,0 МБ при исходнике в"))
      << stopped.error();
  EXPECT_TRUE(unpacked_at().string().starts_with(work.string() + "/")) << unpacked_at();
  EXPECT_FALSE(fs::exists(unpacked_at()));
  EXPECT_TRUE(fs::is_empty(work));

  fs::remove(r / "unpacked-at");
  velora_tools::cancel::CancelState state;
  auto guard = state.register_call("unpacking");
  std::optional<std::expected<std::vector<fs::path>, std::string>> cancelled;
  std::thread call([&] { cancelled = convert(unpacking.string(), r / "книга.epub", "txt", guard); });
  for (auto until = Clock::now() + 60s;
       Clock::now() < until && velora_testing::slurp(r / "unpacked-at").find("done") == std::string::npos;)
    std::this_thread::sleep_for(10ms);
  state.cancel("unpacking");
  call.join();
  ASSERT_TRUE(cancelled && !*cancelled);
  EXPECT_EQ(cancelled->error(), "Выполнение остановлено пользователем");
  EXPECT_TRUE(unpacked_at().string().starts_with(work.string() + "/")) << unpacked_at();
  EXPECT_FALSE(fs::exists(unpacked_at()));
  EXPECT_TRUE(fs::is_empty(work));

  // The same book with an entry nothing refers to, of 8 MB of zeros: a few kilobytes on disk.
  peer({"/usr/bin/python3", "-c",
        "import shutil, sys, zipfile\nshutil.copy(sys.argv[1], sys.argv[2])\nwith zipfile.ZipFile(sys.argv[2], 'a', "
        "zipfile.ZIP_DEFLATED) as z:\n    z.writestr('EPUB/unused.bin', bytes(8 << 20))\n",
        (r / "книга.epub").string(), (r / "раздутая.epub").string()});
  const fs::path ran = r / "ran";
  velora_testing::spit(r / "noting", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  fs::permissions(r / "noting", fs::perms::owner_all);
  auto refused = convert((r / "noting").string(), r / "раздутая.epub", "txt");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("раздутая.epub: внутри книги объявлено 8,0 МБ содержимого при файле в "))
      << refused.error();
  EXPECT_TRUE(refused.error().ends_with("— больше 4,0 МБ, которые можно распаковать; такую книгу не перевожу, ничего "
                                        "не сохранено"))
      << refused.error();
  EXPECT_FALSE(fs::exists(ran));
  if (const auto calibre = velora_lib::programs::locate("ebook-convert")) {
    auto text = convert(*calibre, r / "книга.epub", "txt");
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(velora_testing::slurp(text->at(0)).find("Текст книги"), std::string::npos);
  }
}

// Raw HTML in a note may load things whenever the book made of it is opened, through any
// attribute that fetches: an object's data, an SVG image's or use's address, a table's background,
// an address in a style, a poster, a srcset, and a style sheet or a script. None of the planted
// addresses is in the book; its text, its bold and its link (followed only when pressed) are.
TEST_F(Engines, RawHtmlInABookLoadsNothingWhenTheBookIsOpened) {
  const fs::path r = room("raw html book");
  velora_testing::LoopbackTracker tracker;
  const auto at = [&](int n) { return tracker.url(fmt::format("{}.png", n)); };
  velora_testing::spit(
      r / "заметка.md",
      fmt::format("# Глава\n\nВидимый-текст-3141 и <b>жирный</b>, <a href=\"https://example.org/ссылка\">ссылка</a>.\n\n"
                  "<img src=\"{0}\">\n\n<iframe src=\"{1}\"></iframe>\n\n<object data=\"{2}\">запасной текст</object>\n\n"
                  "<svg width=\"10\" height=\"10\"><image href=\"{3}\"/><use xlink:href=\"{4}#a\"/></svg>\n\n"
                  "<table background=\"{5}\"><tr><td style=\"background:url({6})\">ячейка</td></tr></table>\n\n"
                  "<video poster=\"{7}\"><source srcset=\"{8}\"></video>\n\n<style>p {{ background: url({9}) }}</style>\n\n"
                  "Строка с <span style=\"background-image:url({10})\">пятном</span>.\n\n"
                  "::: {{style=\"background:url({11})\"}}\nБлок.\n:::\n\n<script>fetch(\"{12}\")</script>\n\n"
                  "<link rel=\"stylesheet\" href=\"{13}\">\n",
                  at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8), at(9), at(10), at(11), at(12), at(13)));
  // A web page read as a book: its drawing becomes a picture of the document, its table keeps the
  // attributes Pandoc knows.
  velora_testing::spit(r / "страница.html",
                       fmt::format("<html><head><title>Страница</title></head><body><p>Видимый-текст-3141</p>"
                                   "<svg width=\"10\" height=\"10\"><image href=\"{0}\"/></svg><table background=\"{1}\">"
                                   "<tr><td style=\"background:url({2})\">ячейка</td></tr></table></body></html>\n",
                                   at(20), at(21), at(22)));
  for (const char* source : {"заметка.md", "страница.html"}) {
    SCOPED_TRACE(source);
    auto made = velora_lib::convert_file::convert_file({{"path", (r / source).string()}, {"format", "epub"}}, nullptr);
    ASSERT_TRUE(made) << made.error();
    const std::string inside = peer({"unzip", "-p", made->paths.at(0)});
    EXPECT_NE(inside.find("Видимый-текст-3141"), std::string::npos);
    if (std::string_view(source).ends_with(".md")) {
      EXPECT_NE(inside.find("<b>жирный</b>"), std::string::npos);
      EXPECT_NE(inside.find("href=\"https://example.org/ссылка\""), std::string::npos);
      EXPECT_NE(inside.find("запасной текст"), std::string::npos);
    }
    const std::string planted = fmt::format("127.0.0.1:{}", tracker.port());
    for (std::size_t found = inside.find(planted); found != std::string::npos; found = inside.find(planted, found + 1))
      ADD_FAILURE() << "an outside address in the book: " << inside.substr(found > 80 ? found - 80 : 0, 160);
  }
  EXPECT_FALSE(tracker.contacted());
}

// The program's runner of the shell's tools reads media facts in a copy of itself; that copy
// answers through its pipe alone. A library it cannot load there (libav, given broken) must not
// add an answer of its own to the call's output: the call has one answer.
TEST_F(Engines, TheRunnerAnswersOnceWhenTheFactsReaderCannotLoadItsLibrary) {
  const fs::path r = room("one answer", {"-клип 100%.mp4"});
  velora_testing::spit(r / "lib" / "libavformat.so.59", "not a library\n");
  const json request = {{"name", "convert_file"},
                        {"args", {{"path", (r / "-клип 100%.mp4").string()}, {"format", "gif"}}},
                        {"call_id", "one-answer"},
                        {"task_id", "one-answer"}};
  cp::Command c{.program = std::string(VELORA_BINARY_DIR) + "/testing/velora_tool/velora-tool-app",
                .args = {request.dump()}};
  c.env.emplace_back("LD_LIBRARY_PATH", (r / "lib").string());
  auto ran = cp::run(c, cp::Watch{.limit = 300s});
  ASSERT_TRUE(ran);
  std::istringstream lines(ran->out);
  std::vector<std::string> answers;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) answers.push_back(line);
  ASSERT_EQ(answers.size(), 1u) << ran->out;
  EXPECT_FALSE(json::parse(answers[0], nullptr, false).is_discarded()) << answers[0];
}

}  // namespace
