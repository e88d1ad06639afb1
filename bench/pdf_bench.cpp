// The PDF tools against the peers doing the same work, side by side in one run:
//  - pdf_pages merge of 50 PDFs (4 pages each) against `qpdf --empty --pages ... --`;
//  - pdf_pages split of a 500-page PDF into single pages against `qpdf --split-pages`;
//  - pdf_pages rotate of every page of the same PDF against `qpdf --rotate=+90`;
//  - read_pdf of a 200-page PDF against `pdftotext` of the same file;
//  - pdf_pages split of a structured collection (one embedded font set shared by every page, an
//    outline entry and a link per page, page labels) of 300 and 900 pages against
//    `qpdf --split-pages`, alternately: the time ratio and the ratio of the bytes written, which
//    stay flat from 300 to 900 pages when a part costs only its own page;
//  - read_pdf of a 909-page report through velora-tool, as a user's call runs it, against
//    pdftotext of the same pages, alternately and pinned to the same two processors: pages "1-3"
//    against `pdftotext -f 1 -l 3`, the default call (the first 60,000 characters, 27 pages) against
//    `pdftotext -l 30`, and the largest budget (400,000 characters) against `pdftotext -l` of the
//    pages it reads;
//  - read_pdf with "ocr" true of three pages with a text layer of the same report through
//    velora-tool, against the same call without "ocr", alternately and pinned alike: the first
//    pages and pages in the middle;
//  - the same three calls as the program's router answers them, through its warm reader worker,
//    beside the same calls in this process and beside pdftotext, and the worker's own cost of a
//    call answered at once;
//  - pdf_pages split and rotate of a small PDF (4 pages) through the reader worker, beside the same
//    call in this process and beside qpdf, alternately: what the worker's round trip costs a call;
//  - pdf_pages merge of twenty long PDFs (3,000 pages each, some 100 MB together) against
//    `qpdf --empty --pages`, alternately: the time ratio, what the program's own memory rose by
//    during the call and still holds after it (the most over the iterations), the reader worker's
//    peak, and the same merge done in this process for comparison.
// Fixtures are generated here, in a temporary folder (also the HOME of the backup store) removed
// at exit.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velora_testing/bench_peer.hpp"
#include "velora_testing/pdf.hpp"
#include "velora_testing/peak_memory.hpp"
#include "velora_testing/reader_bench.hpp"

#include "velora_tools/pdf.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A PDF of `pages` pages, each with a few lines of text in Helvetica.
std::string make_pdf(int pages, int seed) {
  return velora_testing::text_pages_pdf(pages, 40, "BT /F1 10 Tf 14 TL 50 750 Td", [seed](int page, int line) {
    return fmt::format("Document {} page {} line {}: the quick brown fox jumps over the lazy dog", seed, page, line);
  }, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
}

// The structured collection: objects 1 catalog, 2 page root, 3 outline root, 4..11 four fonts with
// their descriptors, 12..15 the font files; then per page: page, content, outline entry, link.
std::string make_structured_pdf(int pages) {
  const int first = 16;
  auto page_obj = [&](int i) { return first + 4 * i; };
  std::vector<std::string> body(first + 4 * pages);
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", page_obj(i));
  body[1] = "<< /Type /Catalog /Pages 2 0 R /Outlines 3 0 R /PageMode /UseOutlines "
            "/PageLabels << /Nums [0 << /S /D >>] >> >>";
  body[2] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  body[3] = fmt::format("<< /Type /Outlines /First {} 0 R /Last {} 0 R /Count {} >>", page_obj(0) + 2,
                        page_obj(pages - 1) + 2, pages);
  std::string fonts;
  for (int f = 0; f < 4; ++f) {
    // A font program of 24 KB per face, shared by every page.
    std::string program;
    for (int k = 0; program.size() < 24000; ++k) program += fmt::format("{:08x}", (k * 2654435761u) ^ (f * 40503u));
    body[12 + f] = fmt::format("<< /Length {} >>\nstream\n{}\nendstream", program.size(), program);
    body[8 + f] = fmt::format("<< /Type /FontDescriptor /FontName /Face{} /Flags 32 /FontBBox [0 -200 1000 900] "
                              "/ItalicAngle 0 /Ascent 900 /Descent -200 /CapHeight 700 /StemV 80 /FontFile2 {} 0 R >>",
                              f, 12 + f);
    body[4 + f] = fmt::format("<< /Type /Font /Subtype /TrueType /BaseFont /Face{} /FirstChar 32 /LastChar 126 "
                              "/Widths [{}] /Encoding /WinAnsiEncoding /FontDescriptor {} 0 R >>",
                              f, fmt::format("{}", fmt::join(std::vector<int>(95, 500), " ")), 8 + f);
    fonts += fmt::format("/F{} {} 0 R ", f + 1, 4 + f);
  }
  for (int i = 0; i < pages; ++i) {
    const int obj = page_obj(i);
    std::string content = "BT /F1 11 Tf 14 TL 50 750 Td";
    for (int line = 0; line < 25; ++line) {
      content += fmt::format(" /F{} 11 Tf (Contract {} clause {}: the parties agree as set out below) Tj T*",
                             1 + line % 4, i + 1, line + 1);
    }
    content += " ET";
    const std::string link = i + 1 < pages ? fmt::format(" /Annots [{} 0 R]", obj + 3) : "";
    body[obj] = fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << {}>> >> "
                            "/Contents {} 0 R{} >>",
                            fonts, obj + 1, link);
    body[obj + 1] = fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content);
    body[obj + 2] = fmt::format("<< /Title (Contract {}) /Parent 3 0 R{}{} /Dest [{} 0 R /Fit] >>", i + 1,
                                i > 0 ? fmt::format(" /Prev {} 0 R", page_obj(i - 1) + 2) : "",
                                i + 1 < pages ? fmt::format(" /Next {} 0 R", page_obj(i + 1) + 2) : "", obj);
    body[obj + 3] = i + 1 < pages ? fmt::format("<< /Type /Annot /Subtype /Link /Rect [500 20 600 40] /Border [0 0 0] "
                                                "/Dest [{} 0 R /Fit] >>",
                                                page_obj(i + 1))
                                  : "null";
  }
  return velora_testing::pdf_from_objects(body, "%PDF-1.6\n%\xE2\xE3\xCF\xD3\n");
}

// A long report: every page about 2,200 characters of text in 31 lines, so the default budget of
// 60,000 characters takes 27 pages.
std::string make_report_pdf(int pages) {
  return velora_testing::text_pages_pdf(pages, 31, "BT /F1 9 Tf 12 TL 40 760 Td", [](int page, int line) {
    return fmt::format("Section {} line {}: the supplier delivers the goods as agreed in clause", page, line);
  });
}

std::uintmax_t folder_bytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& e : fs::directory_iterator(folder)) total += e.file_size();
  return total;
}

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Fixtures {
  fs::path dir;
  std::vector<fs::path> fifty;
  fs::path five_hundred, two_hundred, structured_300, structured_900, report_909;
  Fixtures() {
    dir = fs::temp_directory_path() / ("velora-pdf-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "src");
    ::setenv("HOME", dir.c_str(), 1);
    for (int i = 1; i <= 50; ++i) {
      fifty.push_back(dir / "src" / fmt::format("part{:02}.pdf", i));
      write(fifty.back(), make_pdf(4, i));
    }
    five_hundred = dir / "src" / "five_hundred.pdf";
    write(five_hundred, make_pdf(500, 500));
    two_hundred = dir / "src" / "two_hundred.pdf";
    write(two_hundred, make_pdf(200, 200));
    structured_300 = dir / "src" / "contracts_300.pdf";
    write(structured_300, make_structured_pdf(300));
    structured_900 = dir / "src" / "contracts_900.pdf";
    write(structured_900, make_structured_pdf(900));
    report_909 = dir / "src" / "report_909.pdf";
    write(report_909, make_report_pdf(909));
  }
  ~Fixtures() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A fresh output folder for one iteration (outside the timing).
  fs::path fresh(const std::string& name) const {
    const fs::path out = dir / "out" / name;
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    return out;
  }
};

const Fixtures& fixtures() {
  static const Fixtures f;
  return f;
}

void run_or_fail(benchmark::State& state, const std::string& command) {
  if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

void BM_Merge50_pdf_pages(benchmark::State& state) {
  const auto& f = fixtures();
  json paths = json::array();
  for (const auto& p : f.fifty) paths.push_back(p.string());
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = f.fresh("merge") / "merged.pdf";
    state.ResumeTiming();
    auto r = velora_tools::pdf_tools::pdf_pages({{"operation", "merge"}, {"paths", paths}, {"destination", out.string()}});
    if (!r) state.SkipWithError(r.error().c_str());
  }
}

void BM_Merge50_qpdf_cli(benchmark::State& state) {
  const auto& f = fixtures();
  std::string files;
  for (const auto& p : f.fifty) files += " " + p.string();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = f.fresh("merge") / "merged.pdf";
    state.ResumeTiming();
    run_or_fail(state, "qpdf --empty --pages" + files + " -- " + out.string());
  }
}

void BM_Split500_pdf_pages(benchmark::State& state) {
  const auto& f = fixtures();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = f.fresh("split");
    state.ResumeTiming();
    auto r = velora_tools::pdf_tools::pdf_pages(
        {{"operation", "split"}, {"path", f.five_hundred.string()}, {"destination", out.string()}});
    if (!r) state.SkipWithError(r.error().c_str());
  }
}

void BM_Split500_qpdf_cli(benchmark::State& state) {
  const auto& f = fixtures();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = f.fresh("split");
    state.ResumeTiming();
    run_or_fail(state, "qpdf --split-pages " + f.five_hundred.string() + " " + (out / "page-%d.pdf").string());
  }
}

void BM_Rotate500_pdf_pages(benchmark::State& state) {
  const auto& f = fixtures();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = f.fresh("rotate") / "rotated.pdf";
    state.ResumeTiming();
    auto r = velora_tools::pdf_tools::pdf_pages(
        {{"operation", "rotate"}, {"path", f.five_hundred.string()}, {"angle", 90}, {"destination", out.string()}});
    if (!r) state.SkipWithError(r.error().c_str());
  }
}

void BM_Rotate500_qpdf_cli(benchmark::State& state) {
  const auto& f = fixtures();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = f.fresh("rotate") / "rotated.pdf";
    state.ResumeTiming();
    run_or_fail(state, "qpdf --rotate=+90 " + f.five_hundred.string() + " " + out.string());
  }
}

void BM_Read200_read_pdf(benchmark::State& state) {
  const auto& f = fixtures();
  for (auto _ : state) {
    auto r = velora_tools::pdf_tools::read_pdf({{"path", f.two_hundred.string()}, {"max_chars", 400000}});
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_Read200_pdftotext(benchmark::State& state) {
  const auto& f = fixtures();
  for (auto _ : state) run_or_fail(state, "pdftotext " + f.two_hundred.string() + " - >/dev/null");
}

// Ours and qpdf alternately on the same structured file; medians of the times, the bytes of one
// run of each, and the ratios (ours / qpdf).
void BM_SplitStructured(benchmark::State& state) {
  const auto& f = fixtures();
  const fs::path& source = state.range(0) == 300 ? f.structured_300 : f.structured_900;
  std::vector<double> ours, theirs;
  std::uintmax_t our_bytes = 0, their_bytes = 0;
  auto seconds_of = [](auto&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    const fs::path mine = f.fresh("structured-ours");
    ours.push_back(seconds_of([&] {
      auto r = velora_tools::pdf_tools::pdf_pages(
          {{"operation", "split"}, {"path", source.string()}, {"destination", mine.string()}});
      if (!r) state.SkipWithError(r.error().c_str());
    }));
    our_bytes = folder_bytes(mine);
    const fs::path peer = f.fresh("structured-qpdf");
    theirs.push_back(seconds_of(
        [&] { run_or_fail(state, "qpdf --split-pages " + source.string() + " " + (peer / "page-%d.pdf").string()); }));
    their_bytes = folder_bytes(peer);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["source_kb"] = static_cast<double>(fs::file_size(source)) / 1024;
  state.counters["ours_s"] = median(ours);
  state.counters["qpdf_s"] = median(theirs);
  state.counters["time_ratio"] = median(ours) / std::max(median(theirs), 1e-9);
  state.counters["ours_mb"] = static_cast<double>(our_bytes) / 1e6;
  state.counters["qpdf_mb"] = static_cast<double>(their_bytes) / 1e6;
  state.counters["bytes_ratio"] = static_cast<double>(our_bytes) / std::max<double>(their_bytes, 1);
}

// Runs `a` then `b` once each per iteration, both pinned to the same two processors, their times
// added to `t_a` and `t_b`; false, the benchmark told, when a run failed.
[[maybe_unused]] bool alternately(benchmark::State& state, const std::vector<std::string>& a,
                                  const std::vector<std::string>& b, std::vector<double>& t_a,
                                  std::vector<double>& t_b) {
  namespace vb = velora_testing::bench;
  const std::vector<int> cpus = vb::first_processors(2);
  for (auto _ : state) {
    t_a.push_back(vb::spawn_seconds(a, cpus));
    t_b.push_back(vb::spawn_seconds(b, cpus));
    if (t_a.back() < 0 || t_b.back() < 0) {
      state.SkipWithError("a run failed");
      return false;
    }
  }
  return true;
}

// read_pdf through velora-tool beside pdftotext of the same pages, alternately, both pinned to the
// same two processors; medians and their ratio. Range 0: pages "1-3"; 1: the default call; 2: the
// largest budget.
void BM_ReadPdf909_SideBySide(benchmark::State& state) {
#ifndef VELORA_TOOL
  for (auto _ : state) state.SkipWithError("no velora-tool in this build");
#else
  namespace vb = velora_testing::bench;
  const auto& f = fixtures();
  const std::string file = f.report_909.string();
  json args{{"path", file}};
  if (state.range(0) == 0) args["pages"] = "1-3";
  if (state.range(0) == 2) args["max_chars"] = 400000;
  // The answer itself, once: how many pages it read decides the peer's last page.
  auto answer = velora_tools::pdf_tools::read_pdf(args);
  if (!answer || (*answer)["page_count"] != 909) {
    state.SkipWithError(answer ? "wrong page count" : answer.error().c_str());
    return;
  }
  const std::size_t records = (*answer)["pages"].size();
  // The default call and the cap read one page more than they answer with: the one that spent the budget.
  const std::size_t peer_pages = state.range(0) == 0 ? 3 : state.range(0) == 1 ? 30 : records + 1;
  std::vector<std::string> peer{"pdftotext", "-l", std::to_string(peer_pages), file, "-"};
  if (state.range(0) == 0) peer = {"pdftotext", "-f", "1", "-l", "3", file, "-"};
  const std::vector<std::string> ours{VELORA_TOOL, json{{"name", "read_pdf"}, {"args", args}}.dump()};
  std::vector<double> t_ours, t_peer;
  if (!alternately(state, ours, peer, t_ours, t_peer)) return;
  state.counters["pages_answered"] = static_cast<double>(records);
  state.counters["truncated"] = (*answer)["truncated"].get<bool>() ? 1 : 0;
  state.counters["peer_pages"] = static_cast<double>(peer_pages);
  state.counters["tool_ms"] = vb::median(t_ours) * 1e3;
  state.counters["pdftotext_ms"] = vb::median(t_peer) * 1e3;
  state.counters["ratio"] = vb::median(t_ours) / std::max(vb::median(t_peer), 1e-9);
#endif
}

// read_pdf with "ocr" true of three pages of the 909-page report, all with a text layer, through
// velora-tool beside the same call without it, alternately, both pinned to the same two processors;
// medians and their ratio. Range 0: pages "1-3"; 1: pages "450-452".
void BM_ReadPdfOcr909_SideBySide(benchmark::State& state) {
#ifndef VELORA_TOOL
  for (auto _ : state) state.SkipWithError("no velora-tool in this build");
#else
  namespace vb = velora_testing::bench;
  const json args{{"path", fixtures().report_909.string()}, {"pages", state.range(0) == 0 ? "1-3" : "450-452"}};
  json with_ocr = args;
  with_ocr["ocr"] = true;
  const std::vector<std::string> ocr{VELORA_TOOL, json{{"name", "read_pdf"}, {"args", with_ocr}}.dump()};
  const std::vector<std::string> plain{VELORA_TOOL, json{{"name", "read_pdf"}, {"args", args}}.dump()};
  // The answer itself, once: the asked pages as text, the document's page count.
  const fs::path answered = fixtures().dir / "ocr-answer.json";
  (void)std::system(fmt::format("{} '{}' > '{}'", VELORA_TOOL, ocr[1], answered.string()).c_str());
  const json answer = json::parse(std::ifstream(answered), nullptr, false);
  const json data = answer.is_object() ? answer.value("data", json::object()) : json::object();
  if (data.value("page_count", 0) != 909 || data.value("pages", json::array()).size() != 3 ||
      data["pages"][0].value("ocr", true)) {
    state.SkipWithError(("another answer: " + answer.dump().substr(0, 300)).c_str());
    return;
  }
  std::vector<double> t_ocr, t_plain;
  if (!alternately(state, ocr, plain, t_ocr, t_plain)) return;
  state.counters["ocr_ms"] = vb::median(t_ocr) * 1e3;
  state.counters["without_ocr_ms"] = vb::median(t_plain) * 1e3;
  state.counters["ratio"] = vb::median(t_ocr) / std::max(vb::median(t_plain), 1e-9);
#endif
}

// read_pdf of the 909-page report as a user's call runs in the program: through its warm reader
// worker, against the same call in this process, and against pdftotext of the same pages (pinned
// to two processors). Range as BM_ReadPdf909_SideBySide.
void BM_ReadPdf909_ThroughWorker(benchmark::State& state) {
  namespace vb = velora_testing::bench;
  const auto& f = fixtures();
  json args{{"path", f.report_909.string()}};
  if (state.range(0) == 0) args["pages"] = "1-3";
  if (state.range(0) == 2) args["max_chars"] = 400000;
  vb::in_process_against_worker(state, velora_tools::dispatch::ToolRequest{.name = "read_pdf", .args = args});
  auto answer = velora_tools::pdf_tools::read_pdf(args);
  if (!answer) return;
  const std::size_t records = (*answer)["pages"].size();
  const std::size_t peer_pages = state.range(0) == 0 ? 3 : state.range(0) == 1 ? 30 : records + 1;
  std::vector<std::string> peer{"pdftotext", "-l", std::to_string(peer_pages), f.report_909.string(), "-"};
  if (state.range(0) == 0) peer = {"pdftotext", "-f", "1", "-l", "3", f.report_909.string(), "-"};
  std::vector<double> t_peer;
  for (int i = 0; i < 11; ++i) t_peer.push_back(vb::spawn_seconds(peer, vb::first_processors(2)) * 1e3);
  state.counters["pdftotext_ms"] = vb::median(t_peer);
  state.counters["worker_per_pdftotext"] = state.counters["worker_ms"] / std::max(vb::median(t_peer), 1e-9);
}

// What the worker itself costs a call: one that is answered at once (a file that is not there),
// through the warm worker and in this process.
void BM_ReaderWorker_RoundTrip(benchmark::State& state) {
  const json args{{"path", (fixtures().dir / "missing.pdf").string()}};
  velora_testing::bench::in_process_against_worker(state, velora_tools::dispatch::ToolRequest{.name = "read_pdf", .args = args});
}

// Twenty long reports of 3,000 pages each, made at the first use (outside the timing).
const std::vector<fs::path>& long_sources() {
  static const std::vector<fs::path> sources = [] {
    std::vector<fs::path> out;
    fs::create_directories(fixtures().dir / "long");
    for (int i = 1; i <= 20; ++i) {
      out.push_back(fixtures().dir / "long" / fmt::format("report{:02}.pdf", i));
      write(out.back(), velora_testing::text_pages_pdf(3000, 20, "BT /F1 9 Tf 12 TL 40 760 Td", [i](int page, int line) {
        return fmt::format("Report {} section {} line {}: the supplier delivers as agreed", i, page, line);
      }));
    }
    return out;
  }();
  return sources;
}

void BM_MergeTwentyLong(benchmark::State& state) {
  namespace vb = velora_testing::bench;
  namespace rw = velora_tools::reader_worker;
  const auto& sources = long_sources();
  json paths = json::array();
  std::string files;
  std::uintmax_t bytes = 0;
  for (const auto& p : sources) {
    paths.push_back(p.string());
    files += " " + p.string();
    bytes += fs::file_size(p);
  }
  const auto merge = [&](const fs::path& out) {
    return velora_tools::pdf_tools::pdf_pages({{"operation", "merge"}, {"paths", paths}, {"destination", out.string()}});
  };
  const auto rss_mb = [] { return velora_testing::PeakFromNow::status_kib("VmRSS") / 1024.0; };
  std::vector<double> ours, theirs, rise, held;
  for (auto _ : state) {
    const fs::path out = fixtures().fresh("merge-long") / "merged.pdf";
    const double before = rss_mb();
    velora_testing::PeakFromNow peak;
    const auto start = std::chrono::steady_clock::now();
    auto r = merge(out);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    rise.push_back(peak.rise_kib() / 1024.0);
    held.push_back(rss_mb() - before);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    if (r->result["pages"] != 60000) state.SkipWithError("the merged file lacks pages");
    const fs::path peer = fixtures().fresh("merge-long-qpdf") / "merged.pdf";
    const auto peer_start = std::chrono::steady_clock::now();
    run_or_fail(state, "qpdf --empty --pages" + files + " -- " + peer.string());
    theirs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - peer_start).count());
  }
  const auto worker = rw::test_hooks::last_call();
  // The same merge in this process, as a reader worker would run it, for what it costs there.
  rw::test_hooks::set_in_process(true);
  const double before = rss_mb();
  velora_testing::PeakFromNow peak;
  auto in_process = merge(fixtures().fresh("merge-long") / "merged.pdf");
  const double in_rise = peak.rise_kib() / 1024.0, in_held = rss_mb() - before;
  rw::test_hooks::set_in_process(false);
  if (!in_process) state.SkipWithError(in_process.error().c_str());
  state.counters["sources_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["ours_s"] = vb::median(ours);
  state.counters["qpdf_s"] = vb::median(theirs);
  state.counters["time_ratio"] = vb::median(ours) / std::max(vb::median(theirs), 1e-9);
  // The most over the iterations: the first one finds the program's heap as it stood before.
  state.counters["program_rise_mb"] = *std::max_element(rise.begin(), rise.end());
  state.counters["program_held_mb"] = *std::max_element(held.begin(), held.end());
  state.counters["worker_peak_mb"] = static_cast<double>(worker.address_space) / (1024.0 * 1024.0);
  state.counters["worker_resident_mb"] = static_cast<double>(worker.resident) / (1024.0 * 1024.0);
  state.counters["in_process_rise_mb"] = in_rise;
  state.counters["in_process_held_mb"] = in_held;
}

// pdf_pages split and rotate of an ordinary small PDF (4 pages) as a call pays for them, through its
// reader worker, beside the same call made in this process and beside qpdf doing the same work,
// alternately: medians and the ratios. Range 0: split into single pages; 1: rotate every page.
void BM_SmallPages(benchmark::State& state) {
  namespace vb = velora_testing::bench;
  namespace rw = velora_tools::reader_worker;
  const bool split = state.range(0) == 0;
  const fs::path source = fixtures().fifty.front();
  const auto call = [&](const fs::path& out) {
    const auto start = std::chrono::steady_clock::now();
    auto r = split ? velora_tools::pdf_tools::pdf_pages(
                         {{"operation", "split"}, {"path", source.string()}, {"destination", out.string()}})
                   : velora_tools::pdf_tools::pdf_pages({{"operation", "rotate"}, {"path", source.string()}, {"angle", 90},
                                                         {"destination", (out / "turned.pdf").string()}});
    if (!r) state.SkipWithError(r.error().c_str());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  const std::string peer = split ? "qpdf --split-pages " + source.string() + " " : "qpdf --rotate=+90 " + source.string() + " ";
  std::vector<double> ours, here, theirs;
  for (auto _ : state) {
    ours.push_back(call(fixtures().fresh("small-ours")));
    rw::test_hooks::set_in_process(true);
    here.push_back(call(fixtures().fresh("small-here")));
    rw::test_hooks::set_in_process(false);
    const fs::path out = fixtures().fresh("small-qpdf");
    const auto start = std::chrono::steady_clock::now();
    run_or_fail(state, peer + (out / (split ? "page-%d.pdf" : "turned.pdf")).string());
    theirs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["ours_ms"] = vb::median(ours);
  state.counters["in_process_ms"] = vb::median(here);
  state.counters["qpdf_ms"] = vb::median(theirs);
  state.counters["worker_ratio"] = vb::median(ours) / std::max(vb::median(here), 1e-9);
  state.counters["qpdf_ratio"] = vb::median(ours) / std::max(vb::median(theirs), 1e-9);
}

}  // namespace

BENCHMARK(BM_SmallPages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(51);
BENCHMARK(BM_MergeTwentyLong)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReaderWorker_RoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(201);
BENCHMARK(BM_ReadPdf909_ThroughWorker)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(21);
BENCHMARK(BM_ReadPdf909_SideBySide)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(21);
BENCHMARK(BM_ReadPdfOcr909_SideBySide)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(21);
BENCHMARK(BM_SplitStructured)->Arg(300)->Arg(900)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Merge50_pdf_pages)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Merge50_qpdf_cli)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Split500_pdf_pages)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Split500_qpdf_cli)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Rotate500_pdf_pages)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Rotate500_qpdf_cli)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Read200_read_pdf)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Read200_pdftotext)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
