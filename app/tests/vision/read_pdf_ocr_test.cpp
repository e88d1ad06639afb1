// read_pdf with "ocr": PDFs made here with cairo (pictures for scans, show_text for text layers),
// pages rendered by poppler in a reader worker and sent to the fake backend through the real
// client; a heavy text layer, a page that draws for minutes and a stop taken by the worker; a
// folder swapped for a link between the guard's check and the call, met by the call's own folders.
#include <gtest/gtest.h>

#include <cairo-pdf.h>
#include <cairo.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "vision/vision_support.hpp"
#include "velora_lib/pdf_render.hpp"
#include "velora_lib/tool_router.hpp"
#include "velora_lib/vision.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/flate.hpp"
#include "velora_testing/pdf.hpp"
#include "velora_testing/peak_memory.hpp"
#include "velora_tools/pdf.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/workspace.hpp"

using namespace std::chrono_literals;
using velora_test::Json;
using velora_testing::FakeReply;
namespace fs = std::filesystem;
namespace vis = velora_lib::vision;

namespace {

// One PDF page per character of `kinds`: 's' a scanned picture, 't' a text layer.
void make_pdf(const fs::path& path, const std::string& kinds, double w = 595, double h = 842) {
  cairo_surface_t* pdf = cairo_pdf_surface_create(path.c_str(), w, h);
  cairo_t* cr = cairo_create(pdf);
  cairo_surface_t* scan = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 300, 400);
  {
    cairo_t* s = cairo_create(scan);
    cairo_set_source_rgb(s, 0.95, 0.95, 0.9);
    cairo_paint(s);
    cairo_set_source_rgb(s, 0.1, 0.1, 0.1);
    for (int line = 0; line < 30; ++line) {
      cairo_rectangle(s, 20, 20 + line * 12, 200 + (line * 37) % 60, 6);
    }
    cairo_fill(s);
    cairo_destroy(s);
  }
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] == 's') {
      cairo_save(cr);
      cairo_scale(cr, w / 300, h / 400);
      cairo_set_source_surface(cr, scan, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
    } else {
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, 18);
      cairo_move_to(cr, 72, 100);
      const std::string line = "Text page " + std::to_string(i + 1);
      cairo_show_text(cr, line.c_str());
    }
    cairo_show_page(cr);
  }
  cairo_surface_destroy(scan);
  cairo_destroy(cr);
  cairo_surface_finish(pdf);
  cairo_surface_destroy(pdf);
}

namespace rw = velora_tools::reader_worker;

struct ReadPdfOcr : ::testing::Test {
  velora_test::VisionHarness v;
  fs::path dir = v.h.home.path() / "docs";
  void SetUp() override { fs::create_directories(dir); }
  ~ReadPdfOcr() override {
    rw::test_hooks::set_in_process(false);
    rw::test_hooks::set_limits(std::nullopt, std::nullopt);
    rw::test_hooks::drop_idle();
    velora_lib::tool_router::test_hooks::set_after_check(nullptr);
  }

  vis::Answer ocr(Json args, std::optional<std::string> task = "task-1", std::optional<std::string> call = "t1",
                  const velora_tools::cancel::CancelGuard* guard = nullptr) {
    args["ocr"] = true;
    return vis::read_pdf_ocr(v.app, args, guard, task, call);
  }
};

TEST_F(ReadPdfOcr, ATextPdfNeedsNeitherTheBackendNorATaskId) {
  make_pdf(dir / "text.pdf", "ttt");
  velora_lib::state::Registry empty;
  auto r = vis::read_pdf_ocr(empty, {{"path", (dir / "text.pdf").string()}, {"ocr", true}}, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  const Json& d = r->first;
  EXPECT_EQ(d["page_count"], 3);
  EXPECT_EQ(d["scanned"], false);
  EXPECT_EQ(d["note"], "У страниц вызова есть текстовый слой — распознавать было нечего.");
  EXPECT_EQ(d["pages"][1], Json({{"number", 2}, {"characters", 11}, {"text", "Text page 2"}, {"ocr", false}}));
  EXPECT_FALSE(d.contains("pages_remaining"));
  EXPECT_TRUE(r->second.empty());
  EXPECT_EQ(v.h.fake.count("/v1/vision"), 0u);
}

// Of a long PDF with a text layer only the pages asked for are read, as read_pdf without OCR reads
// them; the page count is still the document's. The reading is done here (as a worker does it) so
// that the PDF module's count of pages read is this process's.
TEST_F(ReadPdfOcr, OnlyTheAskedPagesOfATextLayerAreRead) {
  make_pdf(dir / "long.pdf", std::string(30, 't'));
  const std::string path = (dir / "long.pdf").string();
  rw::test_hooks::set_in_process(true);
  struct Case {
    Json args;
    bool ocr;
    std::vector<int> pages;
    std::uint64_t read;
  };
  const std::vector<Case> cases = {
      {{{"pages", "17"}}, true, {17}, 1},
      {{{"pages", "30,2"}}, true, {30, 2}, 2},
      {Json::object(), true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10},  // the first batch
      {{{"pages", "17"}}, false, {17}, 1},                          // read_pdf without OCR
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump() + (c.ocr ? " ocr" : ""));
    Json args = c.args;
    args["path"] = path;
    const std::uint64_t before = velora_tools::pdf_tools::test_hooks::pages_read();
    Json d;
    if (c.ocr) {
      auto r = ocr(args);
      ASSERT_TRUE(r.has_value()) << r.error();
      d = r->first;
      EXPECT_TRUE(r->second.empty());
    } else {
      auto r = velora_tools::pdf_tools::read_pdf(args);
      ASSERT_TRUE(r.has_value()) << r.error();
      d = *r;
    }
    EXPECT_EQ(velora_tools::pdf_tools::test_hooks::pages_read() - before, c.read);
    EXPECT_EQ(d["page_count"], 30);
    ASSERT_EQ(d["pages"].size(), c.pages.size());
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      EXPECT_EQ(d["pages"][i]["number"], c.pages[i]);
      EXPECT_EQ(d["pages"][i]["text"], fmt::format("Text page {}", c.pages[i]));
    }
  }
  EXPECT_EQ(v.h.fake.count("/v1/vision"), 0u);
}

TEST_F(ReadPdfOcr, AScanIsReadTenPagesAtATime) {
  make_pdf(dir / "scan.pdf", std::string(25, 's'));
  v.h.fake.script("POST", "/v1/vision", FakeReply::json(200, {{"answer", "обрезано"}, {"truncated", true}}));
  auto r = ocr({{"path", (dir / "scan.pdf").string()}});
  ASSERT_TRUE(r.has_value()) << r.error();
  const Json& d = r->first;
  EXPECT_EQ(d["pages_requested"], 25);
  EXPECT_EQ(d["pages_remaining"], "11-25");
  EXPECT_EQ(d["scanned"], true);
  ASSERT_EQ(d["pages"].size(), 10u);
  ASSERT_EQ(r->second.size(), 10u);
  std::set<std::string> call_ids;
  for (const auto& body : v.vision_bodies()) {
    call_ids.insert(body["call_id"].get<std::string>());
    EXPECT_EQ(body["question"], vis::kOcrQuestion);
    EXPECT_EQ(body["mode"], "text");
    EXPECT_EQ(body["max_tokens"], 8192);
    EXPECT_EQ(body["image_mime"], "image/jpeg");
    EXPECT_EQ(body["image_width"], 1653);
    EXPECT_EQ(body["image_height"], 2339);
    EXPECT_EQ(body["task_id"], "task-1");
    auto sent = velora_test::decode_sent(body);
    EXPECT_EQ(sent.width, 1653);
    EXPECT_LE(sent.bytes, velora_tools::vision::kEncodedCap);
  }
  std::set<std::string> want;
  for (int p = 1; p <= 10; ++p) want.insert("t1-p" + std::to_string(p));
  EXPECT_EQ(call_ids, want);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(d["pages"][i]["number"], i + 1);
    EXPECT_EQ(d["pages"][i]["ocr"], true);
    EXPECT_EQ(fs::path(r->second[i]).extension(), ".jpg");
    EXPECT_NE(r->second[i].find("pdf-p" + std::to_string(i + 1) + "-"), std::string::npos) << r->second[i];
  }
  const std::string note = d["note"];
  EXPECT_NE(note.find("Страницы 1-10 без текстового слоя распознала модель зрения"), std::string::npos);
  EXPECT_NE(note.find("оборвалась по лимиту длины"), std::string::npos);  // the one truncated page
  EXPECT_NE(note.find("За вызов распознаётся не больше 10 страниц: остальные запрошенные — pages: \"11-25\""), std::string::npos);
}

TEST_F(ReadPdfOcr, MixedPagesFailuresAndCallIds) {
  make_pdf(dir / "mixed.pdf", "ssstss");
  auto r = ocr({{"path", (dir / "mixed.pdf").string()}, {"pages", "2,4-6"}}, "task-1", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  const Json& d = r->first;
  EXPECT_EQ(d["scanned"], false);
  EXPECT_EQ(d["pages"][1], Json({{"number", 4}, {"characters", 11}, {"text", "Text page 4"}, {"ocr", false}}));
  EXPECT_EQ(d["pages"][0]["text"], "На изображении окно программы.");
  EXPECT_EQ(d["pages"][0]["characters"], 30);
  EXPECT_EQ(d["note"],
            "Страницы 2,5-6 без текстового слоя распознала модель зрения (ocr: true): это расшифровка скана, а не текст "
            "файла. Числа и суммы сверяй с напечатанными итогами через calc; [неразборчиво] так и называй, не додумывай.");
  EXPECT_EQ(r->second.size(), 3u);
  for (const auto& body : v.vision_bodies()) EXPECT_EQ(body["call_id"], "");  // no call id: none per page

  // One page of three refused (not retried): it carries its error and the repeat note.
  v.h.fake.clear_requests();
  v.h.fake.script("POST", "/v1/vision", FakeReply::error(400, "bad_image", "картинка не принята"));
  r = ocr({{"path", (dir / "mixed.pdf").string()}, {"pages", "1-3"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  int failed = -1, errors = 0;
  for (const auto& p : r->first["pages"]) {
    if (p.contains("error")) {
      ++errors;
      failed = p["number"];
      EXPECT_EQ(p["error"], "картинка не принята");
      EXPECT_EQ(p["characters"], 0);
      EXPECT_EQ(p["text"], "");
    }
  }
  ASSERT_EQ(errors, 1);
  EXPECT_NE(r->first["note"].get<std::string>().find(fmt::format(
                "Страницы {} не распознаны (error у страницы) — повтори их вызовом read_pdf с ocr: true и pages: \"{}\".",
                failed, failed)),
            std::string::npos);
  EXPECT_NE(v.trace_log().find(fmt::format("-- vision: страница {} не распознана: картинка не принята", failed)), std::string::npos);

  // All three refused: the call fails with the lowest page's error.
  v.h.fake.script("POST", "/v1/vision", FakeReply::error(400, "bad_image", "картинка не принята"), 3);
  auto all = ocr({{"path", (dir / "mixed.pdf").string()}, {"pages", "1-3"}});
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), "Страница 1 не распознана: картинка не принята");
}

TEST_F(ReadPdfOcr, AtMostThreeRequestsRunAndAStopEndsTheCall) {
  make_pdf(dir / "seven.pdf", std::string(7, 's'));
  v.h.fake.set_delay("/v1/vision", 400ms);
  auto r = ocr({{"path", (dir / "seven.pdf").string()}});
  ASSERT_TRUE(r.has_value()) << r.error();
  auto requests = v.h.fake.requests("/v1/vision");
  ASSERT_EQ(requests.size(), 7u);
  // Each request is answered 400 ms after it arrives: never more than three arrive within that time.
  for (const auto& a : requests) {
    int overlapping = 0;
    for (const auto& b : requests) overlapping += b.at >= a.at && b.at < a.at + 350ms;
    EXPECT_LE(overlapping, 3);
  }

  v.h.fake.clear_requests();
  auto guard = v.cancel.register_call("t9");
  std::thread stopper([&] {
    std::this_thread::sleep_for(600ms);
    v.cancel.cancel("t9");
  });
  auto stopped = ocr({{"path", (dir / "seven.pdf").string()}}, "task-1", "t9", guard.get());
  stopper.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), vis::kOcrStopText);
  EXPECT_LT(v.h.fake.count("/v1/vision"), 7u);
}

TEST_F(ReadPdfOcr, RefusalsBeforeAnythingIsRendered) {
  make_pdf(dir / "scan.pdf", "s");
  std::ofstream(dir / "notes.pdf") << "просто текст\n";
  struct Case {
    Json args;
    std::optional<std::string> task;
    std::string error;
  };
  std::vector<Case> cases = {
      {{{"path", (dir / "missing.pdf").string()}}, "t", "Файл не найден: " + (dir / "missing.pdf").string()},
      {{{"path", dir.string()}}, "t", "Файл не найден: " + dir.string()},
      {{{"path", (dir / "scan.pdf").string()}}, " ", "Чтение изображений недоступно вне задачи: нет task_id"},
  };
  for (const auto& c : cases) {
    auto r = ocr(c.args, c.task);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error(), c.error);
  }
  auto not_pdf = ocr({{"path", (dir / "notes.pdf").string()}});
  ASSERT_FALSE(not_pdf.has_value());
  EXPECT_FALSE(not_pdf.error().empty());
  velora_lib::state::Registry empty;
  EXPECT_EQ(vis::read_pdf_ocr(empty, {{"path", (dir / "scan.pdf").string()}}, nullptr, "t", "c").error(),
            velora_tools::vision::kNoBackendText);
  EXPECT_EQ(v.h.fake.count("/v1/vision"), 0u);
}

// ---- what the worker takes ----

TEST_F(ReadPdfOcr, AHeavyTextLayerTakesTheWorkerWithReadPdfsSentence) {
  // A page of millions of one-letter words in some 150 KB, just under the page bound: read in the
  // program it took a gigabyte. The worker reaches its lowered limit on it instead.
  const fs::path heavy = dir / "тяжёлый.pdf";
  velora_testing::spit(heavy, velora_testing::pdf_with_packed_first_page("BT /F1 10 Tf 20 750 Td ",
                                                                         velora_testing::stacked_glyphs(), 990));
  rw::test_hooks::set_limits(320ull * 1024 * 1024, std::nullopt);
  rw::test_hooks::drop_idle();
  velora_testing::PeakFromNow peak;
  auto r = ocr({{"path", heavy.string()}});
  EXPECT_LT(peak.rise_kib() / 1024, 256) << "the program's own memory grew";
  ASSERT_FALSE(r.has_value()) << "read within the lowered limit";
  const std::string sentence = "Файл " + heavy.string() +
                               " слишком тяжёл для чтения: его разбор занял бы больше 320 МБ памяти, чтение остановлено";
  EXPECT_EQ(r.error(), sentence);
  // read_pdf without "ocr" says the same of it.
  auto read = rw::dispatch({.name = "read_pdf", .args = {{"path", heavy.string()}}}, nullptr);
  ASSERT_TRUE(read && !*read);
  EXPECT_EQ(read->error(), sentence);
  EXPECT_EQ(v.h.fake.count("/v1/vision"), 0u);
}

TEST_F(ReadPdfOcr, APageThatDrawsForMinutesIsASentenceAndAStopEndsItsDrawing) {
  // No text, and a page of nested forms that takes a renderer minutes at 200 dpi.
  const fs::path nested = dir / "формы.pdf";
  velora_testing::spit(nested, velora_testing::nested_forms_pdf(5));
  rw::test_hooks::set_limits(std::nullopt, 2s);
  rw::test_hooks::drop_idle();
  const auto started = std::chrono::steady_clock::now();
  auto r = ocr({{"path", nested.string()}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_FALSE(r.has_value()) << "drawn within the limit";
  EXPECT_EQ(r.error(), "Страница 1 PDF не отрисована для распознавания: Файл " + nested.string() +
                           " слишком тяжёл для чтения: его разбор не уложился в 2 с, чтение остановлено");
  EXPECT_EQ(v.h.fake.count("/v1/vision"), 0u);

  // Under the usual limits, a stop ends the drawing: its worker is gone at the answer.
  rw::test_hooks::set_limits(std::nullopt, std::nullopt);
  rw::test_hooks::drop_idle();
  rw::prestart();
  for (int i = 0; i < 3000 && rw::test_hooks::idle() == 0; ++i) std::this_thread::sleep_for(10ms);
  const pid_t worker = rw::test_hooks::idle_pid();
  ASSERT_GT(worker, 0);
  auto guard = v.cancel.register_call("t-stop");
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    // Once the worker has spent half a second of processor time: the drawing, after the text.
    const long half = ::sysconf(_SC_CLK_TCK) / 2;
    for (;;) {
      std::ifstream in(fmt::format("/proc/{}/stat", worker));
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      long utime = 0, stime = 0;
      if (const auto close = stat.rfind(')'); close != std::string::npos)
        std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime);
      if (done || utime + stime >= half) break;
      std::this_thread::sleep_for(5ms);
    }
    v.cancel.cancel("t-stop");
  });
  auto stopped = ocr({{"path", nested.string()}}, "task-1", "t-stop", guard.get());
  done = true;
  stopper.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), vis::kOcrStopText);
  EXPECT_NE(::kill(worker, 0), 0) << "the stopped drawing's worker still runs";
}

// A folder on the path swapped for a link to a folder outside between the guard's check and the
// call (from the router's hook, no timing luck): the call acts in the folders the check held and
// reads nothing outside; in place the same calls read the file inside.
TEST_F(ReadPdfOcr, AFolderSwappedForALinkAfterTheChecksReadsNothingOutside) {
  const fs::path ws = dir / "work", sub = ws / "sub", aside = ws / "aside", away = dir / "away";
  fs::create_directories(sub);
  fs::create_directories(away);
  velora_testing::spit(sub / "doc.pdf", velora_testing::one_page_pdf("Inside report"));
  velora_testing::spit(away / "doc.pdf", velora_testing::one_page_pdf("Outside secret"));
  velora_test::save(velora_test::noise_image(64, 48, 1), (sub / "pic.png").string());
  velora_test::save(velora_test::noise_image(96, 80, 2), (away / "pic.png").string());
  const auto call = [&](const std::string& name, Json args) {
    velora_tools::dispatch::ToolRequest request;
    request.name = name;
    request.args = std::move(args);
    request.task_id = "task-1";
    request.call_id = "race";
    request.workspace_guard = ws.string();
    auto routed = velora_lib::commands::route_tool(v.app, "race", request, nullptr);
    EXPECT_TRUE(routed.has_value());
    return routed ? *routed : velora_tools::dispatch::ToolResponse::failure("no answer");
  };
  const std::vector<std::pair<std::string, Json>> calls = {
      {"read_pdf", {{"path", (sub / "doc.pdf").string()}, {"ocr", true}}},
      {"look_at_image", {{"path", (sub / "pic.png").string()}, {"question", "Что на картинке?"}}},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    velora_lib::tool_router::test_hooks::set_after_check([&] {
      fs::rename(sub, aside);
      fs::create_directory_symlink(away, sub);
    });
    v.h.fake.clear_requests();
    const auto raced = call(name, args);
    velora_lib::tool_router::test_hooks::set_after_check(nullptr);
    fs::remove(sub);
    fs::rename(aside, sub);
    EXPECT_FALSE(raced.ok) << raced.dump();
    EXPECT_TRUE(raced.error.value_or("").ends_with(velora_tools::workspace::kConfirmationText)) << raced.error.value_or("");
    EXPECT_EQ(raced.dump().find("Outside"), std::string::npos);
    EXPECT_EQ(v.h.fake.count("/v1/vision"), 0u);

    const auto in_place = call(name, args);
    EXPECT_TRUE(in_place.ok) << in_place.error.value_or("");
    if (name == "read_pdf") {
      EXPECT_NE(in_place.dump().find("Inside report"), std::string::npos);
    }
    if (name == "look_at_image") {
      const auto bodies = v.vision_bodies();
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_EQ(bodies[0]["image_width"], 64);
    }
  }
}

// ---- the page renderer ----

TEST(PdfRender, SizesClampsAndRefusals) {
  velora_testing::TempHome home;
  namespace pr = velora_lib::pdf_render;
  const fs::path a4 = home.path() / "a4.pdf";
  make_pdf(a4, "tsstt");
  struct Size {
    std::uint32_t dpi, side, w, h;
  };
  for (const auto& s : std::vector<Size>{{200, 5000, 1653, 2339}, {400, 2000, 1413, 2000}, {10, 5000, 595, 842},
                                         {1000, 100000, 3306, 4678}, {200, 0, 1, 1}}) {
    auto r = pr::render_pages(a4, {2}, s.dpi, s.side);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].image.width, s.w) << s.dpi << " " << s.side;
    EXPECT_EQ((*r)[0].image.height, s.h) << s.dpi << " " << s.side;
    EXPECT_EQ((*r)[0].image.rgba.size(), std::size_t(s.w) * s.h * 4);
  }
  // A landscape page, rendered twice when asked twice; every pixel opaque; the scan is dark in places.
  const fs::path wide = home.path() / "wide.pdf";
  make_pdf(wide, "s", 842, 595);
  auto twice = pr::render_pages(wide, {1, 1}, 72, 5000);
  ASSERT_TRUE(twice.has_value()) << twice.error();
  ASSERT_EQ(twice->size(), 2u);
  EXPECT_EQ((*twice)[0].image.width, 842u);
  EXPECT_EQ((*twice)[0].image.height, 595u);
  const auto& px = (*twice)[0].image.rgba;
  bool opaque = true, dark = false;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    opaque = opaque && px[i + 3] == 255;
    dark = dark || px[i] < 60;
  }
  EXPECT_TRUE(opaque);
  EXPECT_TRUE(dark);

  // Junk before the header is fine within the first 1024 bytes, not after.
  std::ifstream in(a4, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(home.path() / "junk300.pdf", std::ios::binary) << std::string(300, 'j') << bytes;
  std::ofstream(home.path() / "junk2000.pdf", std::ios::binary) << std::string(2000, 'j') << bytes;
  EXPECT_TRUE(pr::render_pages(home.path() / "junk300.pdf", {1}, 72, 100).has_value());
  const std::string p2000 = (home.path() / "junk2000.pdf").string();
  EXPECT_EQ(pr::render_pages(p2000, {1}, 72, 100).error(), "Это не PDF: " + p2000 + " — в начале файла нет заголовка %PDF");
  EXPECT_EQ(pr::render_pages(a4, {2, 9}, 72, 100).error(), "Страницы 9 нет: в документе 5 страниц");
  EXPECT_EQ(pr::render_pages(a4, {}, 72, 100).error(), "Не выбрано ни одной страницы");
  EXPECT_EQ(pr::render_pages(a4, {1, 0}, 72, 100).error(), "Страницы 0 нет: номера страниц начинаются с 1");
  EXPECT_EQ(pr::render_pages(home.path(), {1}, 72, 100).error(), "Это папка, а не PDF: " + home.path().string());
  EXPECT_EQ(pr::render_pages(home.path() / "nope.pdf", {1}, 72, 100).error(),
            "Файл не найден: " + (home.path() / "nope.pdf").string());
  const std::string broken = (home.path() / "broken.pdf").string();
  std::ofstream(broken, std::ios::binary) << "%PDF-1.7\nобрывок";
  EXPECT_EQ(pr::render_pages(broken, {1}, 72, 100).error(),
            "PDF не открылся — файл повреждён или его формат не поддерживается: " + broken);
  for (auto [n, word] : std::vector<std::pair<int, std::string>>{{1, "страница"}, {3, "страницы"}, {5, "страниц"}, {11, "страниц"},
                                                                 {21, "страница"}, {22, "страницы"}, {112, "страниц"}}) {
    EXPECT_EQ(pr::pages_word(n), word) << n;
  }
}

}  // namespace
