// pdf_pages: every file it writes must pass qpdf --check and show the expected pages, in the
// expected order, to pdftotext and pdfinfo.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "pdf_fixture.hpp"
#include "velora_testing/flate.hpp"
#include "velora_testing/peak_memory.hpp"
#include "velora_testing/process_group.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/pdf.hpp"
#include "velora_tools/reader_worker.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using namespace pdf_test;
namespace pdf = velora_tools::pdf_tools;
namespace rw = velora_tools::reader_worker;
using velora_tools::dispatch::PdfPagesOutcome;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The cross-reference form of a written file as qpdf reads it: "stream" (entries of 1, 4 and 2
// bytes) or "table"; "packed" when any object sits in an object stream.
std::string xref_form(const fs::path& file) {
  const std::string xref = run("qpdf --show-xref " + quoted(file) + " 2>&1");
  if (xref.find(": compressed;") != std::string::npos) return "packed";
  if (xref.find(": uncompressed;") == std::string::npos) return "unreadable: " + xref;
  const std::string trailer = run("qpdf --show-object=trailer " + quoted(file) + " 2>&1");
  if (trailer.find("/Type /XRef") == std::string::npos) return "table";
  return trailer.find("/W [ 1 4 2 ]") != std::string::npos ? "stream" : "stream: " + trailer;
}

class PdfPages : public PdfTest {
 protected:
  PdfPagesOutcome ok(json args) {
    auto r = pdf::pdf_pages(args);
    EXPECT_TRUE(r.has_value()) << args << ": " << r.error();
    return r.value_or(PdfPagesOutcome{});
  }
  std::string fails(json args) {
    auto r = pdf::pdf_pages(args);
    EXPECT_FALSE(r.has_value()) << args;
    return r ? std::string() : r.error();
  }
  // The written file passes the check and reads as these pages, in this order.
  void expect_pages(const fs::path& file, const std::vector<std::string>& texts) {
    EXPECT_TRUE(passes_qpdf_check(file));
    EXPECT_EQ(pdftotext_pages(file), texts) << file;
    // No page object is left behind outside the page tree.
    EXPECT_EQ(count_of(slurp(file), "/Type /Page\n") + count_of(slurp(file), "/Type /Page "), texts.size()) << file;
  }
  std::size_t backups() const {
    const std::string journal = slurp(home.data_root() / "backups" / "journal.jsonl");
    return count_of(journal, "\n");
  }
};

TEST_F(PdfPages, MergeKeepsSourceAndPageOrder) {
  Shape a_shape;
  a_shape.outline = true;
  const fs::path a = write("a.pdf", make_pdf(text_pages({"A1", "A2"}), a_shape));
  Shape b_shape;
  b_shape.reversed_numbers = true;  // page objects numbered against page order
  b_shape.version = "1.6";
  const fs::path b = write("b.pdf", make_pdf(text_pages({"B1", "B2", "B3"}), b_shape));
  const fs::path out = at("out/merged.pdf");

  auto r = velora_tools::dispatch::dispatch(
      "pdf_pages", {{"operation", "merge"}, {"paths", {a.string(), b.string()}}, {"destination", out.string()}},
      nullptr);
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error() : "no answer");
  const auto& response = **r;
  EXPECT_EQ(*response.data,
            json({{"operation", "merge"},
                  {"pages", 5},
                  {"path", out.string()},
                  {"paths", {out.string()}},
                  {"sources", {{{"path", a.string()}, {"pages", 2}}, {{"path", b.string()}, {"pages", 3}}}}}));
  ASSERT_EQ(response.artifacts.size(), 1u);
  EXPECT_EQ(response.artifacts[0].dump(), fmt::format(R"({{"name":"merged.pdf","path":"{}","kind":"pdf"}})", out.string()));
  expect_pages(out, {"A1", "A2", "B1", "B2", "B3"});
  const std::string bytes = slurp(out);
  // A merged document is new: version 1.5 whatever the sources say, references in a stream.
  EXPECT_TRUE(bytes.starts_with("%PDF-1.5\n")) << bytes.substr(0, 9);
  EXPECT_EQ(xref_form(out), "stream");
  EXPECT_EQ(bytes.find("/Outlines"), std::string::npos);

  const fs::path c = write("c.pdf", make_pdf(text_pages({"C1"})));
  ok({{"operation", "merge"}, {"paths", {a.string(), c.string()}}, {"destination", at("ac.pdf").string()}});
  EXPECT_TRUE(slurp(at("ac.pdf")).starts_with("%PDF-1.5\n"));
  EXPECT_EQ(xref_form(at("ac.pdf")), "stream");
}

TEST_F(PdfPages, MergeWithItselfOverOneOfTheSources) {
  const fs::path a = write("a.pdf", make_pdf(text_pages({"A1", "A2"})));
  const auto r = ok({{"operation", "merge"}, {"paths", {a.string(), a.string(), a.string()}}, {"destination", a.string()}});
  ASSERT_TRUE(r.backup_id.has_value());
  EXPECT_EQ(r.written, std::vector<std::string>{a.string()});
  EXPECT_EQ(r.result["pages"], 6);
  expect_pages(a, {"A1", "A2", "A1", "A2", "A1", "A2"});
  EXPECT_EQ(backups(), 1u);
}

TEST_F(PdfPages, InheritedSizeAndAngleGoWithEveryPage) {
  Shape nested;
  nested.inherited = true;  // MediaBox 300x400 and Rotate 90 only on the page-tree node
  const fs::path n = write("nested.pdf", make_pdf(text_pages({"N1", "N2"}), nested));
  const fs::path a = write("a.pdf", make_pdf(text_pages({"A1"})));
  const fs::path out = at("merged.pdf");
  ok({{"operation", "merge"}, {"paths", {n.string(), a.string()}}, {"destination", out.string()}});
  expect_pages(out, {"N1", "N2", "A1"});
  EXPECT_EQ(pdfinfo_field(out, "size", 1), "300 x 400 pts");
  EXPECT_EQ(pdfinfo_field(out, "rot", 2), "90");
  EXPECT_EQ(pdfinfo_field(out, "size", 3), "612 x 792 pts (letter)");
  EXPECT_EQ(pdfinfo_field(out, "rot", 3), "0");

  // Extract and split keep them too.
  ok({{"operation", "extract"}, {"path", n.string()}, {"pages", "2"}});
  EXPECT_EQ(pdfinfo_field(at("nested_выбранные.pdf"), "size", 1), "300 x 400 pts");
  EXPECT_EQ(pdfinfo_field(at("nested_выбранные.pdf"), "rot", 1), "90");

  // Rotation adds to the inherited angle, and page facts report the effective one.
  EXPECT_EQ(ok({{"operation", "info"}, {"path", n.string()}}).result["rotation"],
            json::parse(R"([{"page":1,"rotate":90},{"page":2,"rotate":90}])"));
  ok({{"operation", "rotate"}, {"path", n.string()}, {"angle", 90}, {"pages", "1"}});
  EXPECT_EQ(pdfinfo_field(n, "rot", 1), "180");
  EXPECT_EQ(pdfinfo_field(n, "rot", 2), "90");
  EXPECT_EQ(pdfinfo_field(n, "size", 2), "300 x 400 pts");
  expect_pages(n, {"N1", "N2"});
}

// A long report of `pages` pages, each starting with the report's and the page's number.
std::string long_report(int report, int pages) {
  return velora_testing::text_pages_pdf(pages, 13, "BT /F1 9 Tf 12 TL 40 760 Td", [report](int page, int line) {
    return line == 1 ? fmt::format("R{}P{}", report, page) : std::string("the supplier delivers the goods as agreed");
  });
}

// Twenty long sources: merged by a reader worker that holds one source at a time (here within a
// lowered address space), the program's own memory nowhere near the sources' objects and nothing
// kept after the answer; the result has every page in order and the form of every merge. A worker
// past its time is the sentence naming the sources, with the file standing there untouched.
TEST_F(PdfPages, TwentyLongSourcesMergeInABoundedWorker) {
  json paths = json::array();
  for (int r = 1; r <= 20; ++r) paths.push_back(write(fmt::format("long/r{:02}.pdf", r), long_report(r, 1000)).string());
  const fs::path out = at("merged.pdf");
  // (Under AddressSanitizer the worker is held to resident memory, which its shadow and
  // quarantine take many times over.)
  if (!kSanitized) rw::test_hooks::set_limits(320ull * 1024 * 1024, std::nullopt);
  rw::test_hooks::drop_idle();
  const long before = velora_testing::PeakFromNow::status_kib("VmRSS");
  velora_testing::PeakFromNow peak;
  const auto r = ok({{"operation", "merge"}, {"paths", paths}, {"destination", out.string()}});
  if (!kSanitized) {
    EXPECT_LT(peak.rise_kib() / 1024, 128) << "the program's own memory grew";
    EXPECT_LT((velora_testing::PeakFromNow::status_kib("VmRSS") - before) / 1024, 64) << "the program kept memory";
  }
  ASSERT_EQ(r.result["pages"], 20000);
  ASSERT_EQ(r.result["sources"].size(), 20u);
  for (const auto& source : r.result["sources"]) EXPECT_EQ(source["pages"], 1000);
  EXPECT_TRUE(passes_qpdf_check(out));
  EXPECT_EQ(pdfinfo_field(out, "Pages"), "20000");
  EXPECT_TRUE(slurp(out).starts_with("%PDF-1.5\n"));
  EXPECT_EQ(xref_form(out), "stream");
  const std::string seam = run("pdftotext -f 1000 -l 1001 " + quoted(out) + " - 2>/dev/null");
  EXPECT_NE(seam.find("R1P1000"), std::string::npos) << seam.substr(0, 200);
  EXPECT_NE(seam.find("R2P1"), std::string::npos) << seam.substr(0, 200);
  EXPECT_NE(run("pdftotext -f 20000 -l 20000 " + quoted(out) + " - 2>/dev/null").find("R20P1000"), std::string::npos);

  rw::test_hooks::set_limits(std::nullopt, std::chrono::milliseconds(100));
  const std::string before_bytes = slurp(out);
  const std::string refusal = fails({{"operation", "merge"}, {"paths", paths}, {"destination", out.string()}});
  std::string names;
  for (std::size_t i = 0; i + 1 < paths.size(); ++i) names += (i ? ", " : "") + paths[i].get<std::string>();
  EXPECT_EQ(refusal, fmt::format("Файлы {} и {} слишком тяжелы для чтения: их разбор не уложился в 1 с, чтение остановлено",
                                 names, paths.back().get<std::string>()));
  EXPECT_EQ(slurp(out), before_bytes);
  for (const auto& e : fs::directory_iterator(work())) EXPECT_FALSE(e.path().filename().string().starts_with(".velora-write"));
  rw::test_hooks::set_limits(std::nullopt, std::nullopt);
  rw::test_hooks::drop_idle();
}

// The names in a folder, sorted ("" for a folder that is not there).
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A source whose references declare five million objects in some fifty kilobytes: every operation
// on it took the program past 400 MB, as qpdf keeps a record for each entry before it reads a page.
// Each now parses it in a reader worker, here under a lowered limit: the worker's sentence naming the
// file, the program's own memory as it was, nothing written and nothing left behind (the source a
// rotation would replace included). The same file declaring a thousand is an ordinary one.
TEST_F(PdfPages, ASourceThatTakesGigabytesToParseTakesOnlyItsWorker) {
  const std::string bytes = velora_testing::declared_objects_pdf(5'000'000);
  ASSERT_LT(bytes.size(), 64u * 1024);
  const fs::path heavy = write("тяжёлый.pdf", bytes);
  const fs::path light = write("лёгкий.pdf", velora_testing::declared_objects_pdf(1000));
  rw::test_hooks::set_limits(320ull << 20, std::nullopt);
  rw::test_hooks::drop_idle();
  const json calls[] = {
      {{"operation", "extract"}, {"pages", "2"}}, {{"operation", "delete"}, {"pages", "1"}},
      {{"operation", "split"}},                   {{"operation", "rotate"}, {"angle", 90}},
      {{"operation", "info"}},
  };
  const auto sources = names_in(work());
  for (json args : calls) {
    args["path"] = heavy.string();
    velora_testing::PeakFromNow peak;
    EXPECT_EQ(fails(args), "Файл " + heavy.string() +
                               " слишком тяжёл для чтения: его разбор занял бы больше 320 МБ памяти, чтение остановлено")
        << args;
    if (!kSanitized) {
      EXPECT_LT(peak.rise_kib() / 1024, 64) << args;
    }
    EXPECT_EQ(names_in(work()), sources) << args;
    EXPECT_EQ(names_in(home.data_root() / "staging"), std::vector<std::string>{}) << args;
  }
  EXPECT_EQ(slurp(heavy), bytes);

  for (json args : calls) {
    args["path"] = light.string();
    const auto r = ok(args);
    EXPECT_EQ(r.written.size(), args["operation"] == "info" ? 0u : args["operation"] == "split" ? 2u : 1u) << args;
  }
  expect_pages(at("лёгкий_выбранные.pdf"), {"Second page"});
  expect_pages(at("лёгкий_без_страниц.pdf"), {"Second page"});
  expect_pages(at("лёгкий_стр1.pdf"), {"First page"});
  expect_pages(light, {"First page", "Second page"});
  EXPECT_EQ(pdfinfo_field(light, "rot", 2), "90");
  EXPECT_EQ(xref_form(light), "stream");
  rw::test_hooks::set_limits(std::nullopt, std::nullopt);
  rw::test_hooks::drop_idle();
}

// A source of a few kilobytes whose page content is packed twice: writing it (qpdf unpacks it and
// packs it again) held the program for seconds every hundred megabytes it unpacks to, and nothing
// stopped it. In the worker it ends at the worker's time limit with the sentence naming the file, and
// a stop ends its worker: «Выполнение остановлено пользователем», nothing put in place, nothing left.
TEST_F(PdfPages, ASourceThatTakesMinutesToWriteEndsAtTheLimitOrAtAStop) {
  // Some two seconds of a worker's writing, here and on a machine twice as fast.
  const std::string bytes = velora_testing::twice_packed_pdf(512);
  ASSERT_LT(bytes.size(), 64u * 1024);
  const fs::path slow = write("медленный.pdf", bytes);
  rw::test_hooks::set_limits(std::nullopt, 250ms);
  rw::test_hooks::drop_idle();
  EXPECT_EQ(fails({{"operation", "rotate"}, {"path", slow.string()}, {"angle", 90}}),
            "Файл " + slow.string() + " слишком тяжёл для чтения: его разбор не уложился в 1 с, чтение остановлено");
  EXPECT_EQ(slurp(slow), bytes);
  rw::test_hooks::set_limits(std::nullopt, std::nullopt);
  rw::test_hooks::drop_idle();

  // Stopped once its worker has written for a third of a second of processor time.
  velora_tools::cancel::CancelState cancels;
  auto guard = cancels.register_call("pages-1");
  std::atomic<bool> done{false};
  std::atomic<pid_t> stopped{-1};
  std::thread stopper([&] {
    const long third = ::sysconf(_SC_CLK_TCK) / 3;
    while (!done) {
      const auto lent = rw::test_hooks::lent_pids();
      if (!lent.empty() && velora_testing::cpu_ticks(lent.front()) >= third) {
        stopped = lent.front();
        cancels.cancel("pages-1");
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto r = velora_tools::dispatch::dispatch(
      "pdf_pages", {{"operation", "extract"}, {"path", slow.string()}, {"pages", "1"}, {"destination", at("out/one.pdf").string()}},
      guard);
  done = true;
  stopper.join();
  ASSERT_TRUE(r && !*r) << (r && *r ? (*r)->data->dump() : "no answer");
  EXPECT_EQ(r->error(), velora_tools::cancel::kStoppedText);
  ASSERT_GT(stopped.load(), 0);
  EXPECT_NE(::kill(stopped, 0), 0) << "the stopped call's worker still runs";
  EXPECT_EQ(names_in(work()), std::vector<std::string>{"медленный.pdf"});
  EXPECT_EQ(names_in(home.data_root() / "staging"), std::vector<std::string>{});
}

TEST_F(PdfPages, ExtractAndDelete) {
  Shape shape;
  shape.outline = true;  // a bookmark to page 1 must not drag it into a file without it
  const fs::path report = write("report.pdf", make_pdf(text_pages({"P1", "P2", "P3", "P4", "P5"}), shape));

  auto r = ok({{"operation", "extract"}, {"path", report.string()}, {"pages", "3,1"}});
  EXPECT_EQ(r.written, std::vector<std::string>{at("report_выбранные.pdf").string()});
  EXPECT_EQ(r.result, json::parse(R"({"kept":[3,1],"operation":"extract","pages":2,"source_pages":5})"));
  EXPECT_FALSE(r.backup_id.has_value());
  expect_pages(at("report_выбранные.pdf"), {"P1", "P3"});

  r = ok({{"operation", "delete"}, {"path", report.string()}, {"pages", "1"}});
  EXPECT_EQ(r.result["kept"], json::parse("[2,3,4,5]"));
  expect_pages(at("report_без_страниц.pdf"), {"P2", "P3", "P4", "P5"});

  r = ok({{"operation", "delete"}, {"path", report.string()}, {"pages", "2"}, {"destination", "  "}});
  EXPECT_EQ(r.result["kept"], json::parse("[1,3,4,5]"));
  ASSERT_TRUE(r.backup_id.has_value());  // the earlier result was replaced
  expect_pages(at("report_без_страниц.pdf"), {"P1", "P3", "P4", "P5"});

  r = ok({{"operation", "extract"}, {"path", report.string()}, {"pages", "5-"}, {"destination", at("x/last.pdf").string()}});
  expect_pages(at("x/last.pdf"), {"P5"});

  EXPECT_EQ(fails({{"operation", "delete"}, {"path", report.string()}, {"pages", "1-5"}}),
            "После удаления не останется ни одной страницы");
  EXPECT_EQ(fails({{"operation", "extract"}, {"path", report.string()}}),
            "Нужен строковый аргумент pages, пришло: ничего");
  // The file is looked at before the pages.
  EXPECT_EQ(fails({{"operation", "extract"}, {"path", at("nope.pdf").string()}}),
            "Файл не найден: " + at("nope.pdf").string());
  EXPECT_EQ(fails({{"operation", "extract"}, {"path", report.string()}, {"pages", "7"}}),
            "Страницы «7»: в документе всего 5");
  // The source itself is never touched.
  expect_pages(report, {"P1", "P2", "P3", "P4", "P5"});
}

TEST_F(PdfPages, SplitIntoFiles) {
  const fs::path report = write("report.pdf", make_pdf(text_pages({"P1", "P2", "P3"})));

  auto r = ok({{"operation", "split"}, {"path", report.string()}});
  EXPECT_EQ(r.result, json::parse(R"({"files":3,"operation":"split","source_pages":3})"));
  ASSERT_EQ(r.written.size(), 3u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(r.written[i - 1], at(fmt::format("report_стр{}.pdf", i)).string());
    expect_pages(r.written[i - 1], {fmt::format("P{}", i)});
  }

  r = ok({{"operation", "split"}, {"path", report.string()}, {"ranges", {"1-2", "3-"}},
          {"destination", at("parts").string()}});
  EXPECT_EQ(r.written, (std::vector<std::string>{at("parts/report_часть1.pdf").string(),
                                                 at("parts/report_стр3.pdf").string()}));
  expect_pages(at("parts/report_часть1.pdf"), {"P1", "P2"});
  expect_pages(at("parts/report_стр3.pdf"), {"P3"});
  // A part keeps the source's page order whatever order its range names them in, as extract does.
  r = ok({{"operation", "split"}, {"path", report.string()}, {"ranges", {"3,1", "3-"}}, {"destination", at("order").string()}});
  EXPECT_EQ(r.written, (std::vector<std::string>{at("order/report_часть1.pdf").string(), at("order/report_стр3.pdf").string()}));
  expect_pages(at("order/report_часть1.pdf"), {"P1", "P3"});

  // The second file of the same name backs up the first.
  const std::size_t before = backups();
  r = ok({{"operation", "split"}, {"path", report.string()}, {"ranges", {"1", "1"}}, {"destination", at("twice").string()}});
  EXPECT_EQ(r.written.size(), 2u);
  EXPECT_EQ(backups(), before + 1);
  EXPECT_FALSE(r.backup_id.has_value());

  EXPECT_EQ(ok({{"operation", "split"}, {"path", report.string()}, {"ranges", json::array()},
                {"destination", at("each").string()}})
                .written.size(),
            3u);
  EXPECT_EQ(fails({{"operation", "split"}, {"path", report.string()}, {"ranges", {"1", 2}}}), "ranges — строки вида 1-3");
  EXPECT_EQ(fails({{"operation", "split"}, {"path", report.string()}, {"ranges", {"1", "9"}}}),
            "Страницы «9»: в документе всего 3");

  // A document without pages: nothing to write, and said so.
  const fs::path empty = write("empty.pdf", make_pdf({}));
  EXPECT_EQ(fails({{"operation", "split"}, {"path", empty.string()}}),
            "В PDF " + empty.string() + " нет ни одной страницы — делить нечего");
  EXPECT_EQ(fails({{"operation", "extract"}, {"path", empty.string()}, {"pages", "1"}}),
            "Страницы «1»: в документе всего 0");
}

// Forty pages showing one picture of a megabyte: the parts of a split come to forty megabytes, more
// than come back in the worker's answer, so the worker writes them into a file of the program's; the
// parts are the same either way.
TEST_F(PdfPages, ASplitOfManyMegabytesGoesThroughAFile) {
  constexpr int kPages = 40;
  std::vector<std::string> body(4 + 2 * kPages);
  std::string kids, pixels(1 << 20, '\0');
  // (Noise, so that packing the picture leaves it its size.)
  std::mt19937 noise(7);
  for (auto& pixel : pixels) pixel = static_cast<char>(noise());
  body[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  body[3] = "<< /Type /XObject /Subtype /Image /Width 1024 /Height 1024 /ColorSpace /DeviceGray /BitsPerComponent 8 "
            "/Length 1048576 >>\nstream\n" + pixels + "\nendstream";
  for (int i = 0; i < kPages; ++i) {
    kids += fmt::format("{} 0 R ", 4 + 2 * i);
    const std::string content = fmt::format("q 200 0 0 200 50 100 cm /Im1 Do Q BT /F1 8 Tf 20 20 Td (P{}) Tj ET", i + 1);
    body[4 + 2 * i] = fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Resources << /XObject << /Im1 3 0 R >> "
                                  "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> /Contents {} 0 R >>",
                                  5 + 2 * i);
    body[5 + 2 * i] = fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content);
  }
  body[2] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, kPages);
  const fs::path album = write("album.pdf", velora_testing::pdf_from_objects(body));
  const auto r = ok({{"operation", "split"}, {"path", album.string()}, {"destination", at("parts").string()}});
  ASSERT_EQ(r.written.size(), std::size_t{kPages});
  std::uintmax_t total = 0;
  for (int i = 1; i <= kPages; ++i) total += fs::file_size(at(fmt::format("parts/album_стр{}.pdf", i)));
  EXPECT_GT(total, 40ull << 20);
  // The parts that came in the worker's answer and those that came through the file, the seam
  // between them included: each its own page.
  for (int page = 1; page <= kPages; ++page) expect_pages(at(fmt::format("parts/album_стр{}.pdf", page)), {fmt::format("P{}", page)});
  EXPECT_EQ(names_in(home.data_root() / "staging"), std::vector<std::string>{});
}

TEST_F(PdfPages, SplitPartsHoldOnlyWhatTheirPagesReach) {
  // A shared font and picture, an outline pointing at the first page, the tree's attributes
  // inherited, an owner password: each part is a checked file of its own page alone.
  Shape shape;
  shape.outline = true;
  shape.inherited = true;
  const fs::path plain = write("book.pdf", make_pdf(text_pages({"B1", "B2", "B3", "B4"}), shape));
  int status = -1;
  run("qpdf --encrypt '' owner 256 -- " + quoted(plain) + " " + quoted(at("locked.pdf")), &status);
  ASSERT_EQ(status, 0);
  // The source's encryption (an owner password here) stays on every part, as qpdf reports it.
  for (const auto& [name, encryption] : std::vector<std::pair<std::string, std::string>>{
           {"book", "File is not encrypted"}, {"locked", "R = 6"}}) {
    const fs::path parts = at(name + "-parts");
    auto r = ok({{"operation", "split"}, {"path", at(name + ".pdf").string()}, {"destination", parts.string()}});
    ASSERT_EQ(r.written.size(), 4u) << name;
    for (int i = 1; i <= 4; ++i) {
      const fs::path part = r.written[i - 1];
      EXPECT_TRUE(passes_qpdf_check(part)) << part;
      expect_pages(part, {fmt::format("B{}", i)});
      EXPECT_EQ(pdfinfo_field(part, "size", 1), "300 x 400 pts") << part;
      EXPECT_EQ(pdfinfo_field(part, "rot", 1), "90") << part;
      // Neither the outline nor the other pages come along (the writer spells them out in plain).
      const std::string bytes = run("qpdf --qdf --decrypt --object-streams=disable " + quoted(part) + " -");
      EXPECT_EQ(bytes.find("/Outlines"), std::string::npos) << part;
      std::size_t pages = 0;
      for (auto at = bytes.find("/Type /Page"); at != std::string::npos; at = bytes.find("/Type /Page", at + 1)) {
        if (bytes.compare(at, 12, "/Type /Pages") != 0) ++pages;
      }
      EXPECT_EQ(pages, 1u) << part;
    }
    EXPECT_NE(run("qpdf --show-encryption " + quoted(fs::path(r.written[0]))).find(encryption), std::string::npos) << name;
  }
}

TEST_F(PdfPages, SplitOverEarlierPartsBacksEachOneUp) {
  const fs::path report = write("report.pdf", make_pdf(text_pages({"P1", "P2", "P3"})));
  const fs::path parts = at("parts");
  fs::create_directories(parts);
  // One part's name already taken by a file of the user's: it goes to the store, its bits carry over.
  write("parts/report_стр2.pdf", "not a pdf");
  ::chmod((parts / "report_стр2.pdf").c_str(), 0640);
  const std::size_t before = backups();
  auto r = ok({{"operation", "split"}, {"path", report.string()}, {"destination", parts.string()}});
  ASSERT_EQ(r.written.size(), 3u);
  EXPECT_EQ(backups(), before + 1);
  struct stat st {};
  ASSERT_EQ(::stat((parts / "report_стр2.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The same split again: every part replaces one, and each goes to the store.
  r = ok({{"operation", "split"}, {"path", report.string()}, {"destination", parts.string()}});
  EXPECT_EQ(backups(), before + 4);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(parts)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"report_стр1.pdf", "report_стр2.pdf", "report_стр3.pdf"}));
  for (int i = 1; i <= 3; ++i) expect_pages(parts / fmt::format("report_стр{}.pdf", i), {fmt::format("P{}", i)});
}

TEST_F(PdfPages, RotateAddsToTheAngleAndReplacesTheSource) {
  struct Case {
    std::optional<int> own;
    json angle;
    const char* expected;
  };
  const Case cases[] = {{std::nullopt, 90, "90"}, {0, -90, "270"}, {270, 180, "90"}, {90, 270, "0"}, {-90, 180, "90"}};
  int i = 0;
  for (const auto& c : cases) {
    const fs::path file = write(fmt::format("r{}.pdf", ++i), make_pdf({Page{"R1", false, c.own}, Page{"R2"}}));
    auto r = ok({{"operation", "rotate"}, {"path", file.string()}, {"angle", c.angle}, {"pages", "1"}});
    EXPECT_EQ(r.written, std::vector<std::string>{file.string()});
    EXPECT_TRUE(r.backup_id.has_value());
    EXPECT_EQ(r.result, json({{"angle", c.angle}, {"operation", "rotate"}, {"pages", {1}}}));
    EXPECT_EQ(pdfinfo_field(file, "rot", 1), c.expected) << c.angle;
    EXPECT_EQ(pdfinfo_field(file, "rot", 2), "0");
    expect_pages(file, {"R1", "R2"});
  }

  const fs::path file = write("all.pdf", make_pdf(text_pages({"R1", "R2"})));
  auto r = ok({{"operation", "rotate"}, {"path", file.string()}, {"angle", 180}, {"destination", at("turned.pdf").string()}});
  EXPECT_EQ(r.result["pages"], json::parse("[1,2]"));
  EXPECT_FALSE(r.backup_id.has_value());
  EXPECT_EQ(pdfinfo_field(at("turned.pdf"), "rot", 2), "180");
  EXPECT_EQ(pdfinfo_field(file, "rot", 2), "0");

  for (const json& angle : {json(90.0), json("90"), json(nullptr)}) {
    json args = {{"operation", "rotate"}, {"path", file.string()}, {"angle", angle}};
    EXPECT_EQ(fails(args), "rotate: нужен angle 90, 180 или 270") << angle;
  }
  EXPECT_EQ(fails({{"operation", "rotate"}, {"path", file.string()}}), "rotate: нужен angle 90, 180 или 270");
  for (const json& angle : {json(45), json(360), json(-180), json(0)}) {
    EXPECT_EQ(fails({{"operation", "rotate"}, {"path", file.string()}, {"angle", angle}}),
              "rotate: angle — 90, 180 или 270")
        << angle;
  }

  // A document without pages is saved unchanged.
  const fs::path empty = write("empty.pdf", make_pdf({}));
  r = ok({{"operation", "rotate"}, {"path", empty.string()}, {"angle", 90}});
  EXPECT_EQ(r.result["pages"], json::array());
  EXPECT_TRUE(passes_qpdf_check(empty));
}

TEST_F(PdfPages, InfoReportsEffectiveRotation) {
  const fs::path file = write("info.pdf", make_pdf({Page{"I1"}, Page{"I2", false, -90}, Page{"I3", false, 450}}));
  const auto r = ok({{"operation", "info"}, {"path", file.string()}});
  EXPECT_TRUE(r.written.empty());
  EXPECT_EQ(r.result, json({{"operation", "info"},
                            {"path", file.string()},
                            {"pages", 3},
                            {"rotation", json::parse(R"([{"page":1,"rotate":0},{"page":2,"rotate":270},{"page":3,"rotate":90}])")},
                            {"rotated_pages", {2, 3}}}));
  auto answer = velora_tools::dispatch::dispatch("pdf_pages", {{"operation", "info"}, {"path", file.string()}}, nullptr);
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE((*answer)->artifacts.empty());
  EXPECT_EQ((*answer)->data->at("paths"), json::array());
  EXPECT_EQ((*answer)->data->at("path"), file.string());
}

TEST_F(PdfPages, RefusalsInTheToolsOwnWords) {
  const fs::path a = write("a.pdf", make_pdf(text_pages({"A1"})));
  const std::string unknown = "Операция «{}» неизвестна: merge, extract, delete, split, rotate, info";
  EXPECT_EQ(fails({{"operation", "Merge"}}), fmt::format(fmt::runtime(unknown), "Merge"));
  EXPECT_EQ(fails({{"operation", " merge"}}), fmt::format(fmt::runtime(unknown), " merge"));
  EXPECT_EQ(fails(json::object()), "Нужен строковый аргумент operation, пришло: ничего");
  const std::string need_two = "merge: нужен массив paths минимум из двух PDF в нужном порядке";
  EXPECT_EQ(fails({{"operation", "merge"}, {"paths", {a.string()}}, {"destination", "/tmp/x.pdf"}}), need_two);
  EXPECT_EQ(fails({{"operation", "merge"}, {"paths", a.string()}, {"destination", "/tmp/x.pdf"}}), need_two);
  EXPECT_EQ(fails({{"operation", "merge"}, {"paths", {a.string(), 3}}, {"destination", "/tmp/x.pdf"}}),
            "paths — строки путей");
  // No destination is refused before any source is opened.
  EXPECT_EQ(fails({{"operation", "merge"}, {"paths", {"/nowhere/1.pdf", "/nowhere/2.pdf"}}}),
            "Нужен строковый аргумент destination, пришло: ничего");
  EXPECT_EQ(fails({{"operation", "merge"}, {"paths", {a.string(), at("gone.pdf").string()}}, {"destination", at("m.pdf").string()}}),
            "Файл не найден: " + at("gone.pdf").string());
  EXPECT_FALSE(fs::exists(at("m.pdf")));
}

TEST_F(PdfPages, SourcesWithObjectStreamsOrAnOwnerPassword) {
  const fs::path plain = write("plain.pdf", make_pdf(text_pages({"S1", "S2", "S3"})));
  int status = -1;
  run("qpdf --object-streams=generate " + quoted(plain) + " " + quoted(at("packed.pdf")), &status);
  ASSERT_EQ(status, 0);
  run("qpdf --encrypt '' owner 256 -- " + quoted(plain) + " " + quoted(at("owner.pdf")), &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(xref_form(at("packed.pdf")), "packed");
  // Every save writes its objects plainly and keeps the form of references the source was read
  // with: the packed source's stream, the others' table.
  for (const auto& [name, form] : std::vector<std::pair<std::string, std::string>>{
           {"packed", "stream"}, {"owner", "table"}, {"plain", "table"}}) {
    const fs::path source = at(name + ".pdf");
    const std::string version = slurp(source).substr(0, 9);
    ok({{"operation", "delete"}, {"path", source.string()}, {"pages", "2"}});
    expect_pages(at(name + "_без_страниц.pdf"), {"S1", "S3"});
    EXPECT_EQ(xref_form(at(name + "_без_страниц.pdf")), form) << name;
    ok({{"operation", "split"}, {"path", source.string()}, {"ranges", {"1-2"}}, {"destination", at(name + "-parts").string()}});
    EXPECT_TRUE(passes_qpdf_check(at(name + "-parts/" + name + "_часть1.pdf")));
    EXPECT_EQ(xref_form(at(name + "-parts/" + name + "_часть1.pdf")), form) << name;
    ok({{"operation", "rotate"}, {"path", source.string()}, {"angle", 270}});
    EXPECT_TRUE(passes_qpdf_check(source));
    EXPECT_EQ(xref_form(source), form) << name;
    EXPECT_EQ(slurp(source).substr(0, 9), version) << name;
    EXPECT_EQ(pdfinfo_field(source, "rot", 3), "270");
  }
  ok({{"operation", "merge"}, {"paths", {at("packed.pdf").string(), at("owner.pdf").string()}},
      {"destination", at("both.pdf").string()}});
  expect_pages(at("both.pdf"), {"S1", "S2", "S3", "S1", "S2", "S3"});
  EXPECT_EQ(xref_form(at("both.pdf")), "stream");
}

TEST_F(PdfPages, BadFilesAndUnwritableTargets) {
  const std::string good = make_pdf(text_pages({"G1", "G2"}));
  const fs::path plain = write("plain.pdf", good);
  write("notes.pdf", "These are my notes, not a PDF at all.\n");
  write("cut.pdf", good.substr(0, 60));
  int status = -1;
  run("qpdf --encrypt user owner 256 -- " + quoted(plain) + " " + quoted(at("locked.pdf")), &status);
  ASSERT_EQ(status, 0);

  const std::string locked = at("locked.pdf").string();
  EXPECT_EQ(fails({{"operation", "info"}, {"path", locked}}), "PDF не открыт: " + locked + ": файл защищён паролем");
  for (const char* name : {"notes.pdf", "cut.pdf"}) {
    const std::string error = fails({{"operation", "info"}, {"path", at(name).string()}});
    EXPECT_TRUE(error.starts_with("PDF не открыт: " + at(name).string() + ": ")) << error;
  }
  fs::create_directories(at("folder.pdf"));
  EXPECT_EQ(fails({{"operation", "rotate"}, {"path", at("folder.pdf").string()}, {"angle", 90}}),
            "Файл не найден: " + at("folder.pdf").string());

  // A folder standing where the result should go: no backup, the system's words.
  const std::string error =
      fails({{"operation", "extract"}, {"path", plain.string()}, {"pages", "1"}, {"destination", at("folder.pdf").string()}});
  EXPECT_TRUE(error.starts_with("PDF не сохранён: " + at("folder.pdf").string() + ": ")) << error;
  EXPECT_EQ(backups(), 0u);

  // A read-only file is not replaced.
  const fs::path kept = write("kept.pdf", good);
  ::chmod(kept.c_str(), 0444);
  const std::string refusal = fails({{"operation", "rotate"}, {"path", kept.string()}, {"angle", 90}});
  EXPECT_TRUE(refusal.find("только для чтения") != std::string::npos) << refusal;
  EXPECT_EQ(slurp(kept), good);

  // A replaced file keeps its permissions.
  const fs::path mine = write("mine.pdf", good);
  ::chmod(mine.c_str(), 0600);
  ok({{"operation", "rotate"}, {"path", mine.string()}, {"angle", 90}});
  struct stat st {};
  ::stat(mine.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
