// The PDF tools against the peers doing the same work, side by side in one run:
//  - pdf_pages merge of 50 PDFs (4 pages each) against `qpdf --empty --pages ... --`;
//  - pdf_pages split of a 500-page PDF into single pages against `qpdf --split-pages`;
//  - pdf_pages rotate of every page of the same PDF against `qpdf --rotate=+90`;
//  - read_pdf of a 200-page PDF against `pdftotext` of the same file.
// Fixtures are generated here, in a temporary folder (also the HOME of the backup store) removed
// at exit.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "velora_testing/pdf.hpp"

#include "velora_tools/pdf.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A PDF of `pages` pages, each with a few lines of text in Helvetica.
std::string make_pdf(int pages, int seed) {
  std::vector<std::string> body(4 + 2 * pages);
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  body[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  body[2] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  body[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  for (int i = 0; i < pages; ++i) {
    std::string content = "BT /F1 10 Tf 14 TL 50 750 Td";
    for (int line = 0; line < 40; ++line) {
      content += fmt::format(" (Document {} page {} line {}: the quick brown fox jumps over the lazy dog) Tj T*", seed,
                             i + 1, line + 1);
    }
    content += " ET";
    body[4 + 2 * i] = fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
        5 + 2 * i);
    body[5 + 2 * i] = fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content);
  }
  return velora_testing::pdf_from_objects(body, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
}

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Fixtures {
  fs::path dir;
  std::vector<fs::path> fifty;
  fs::path five_hundred, two_hundred;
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

}  // namespace

BENCHMARK(BM_Merge50_pdf_pages)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Merge50_qpdf_cli)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Split500_pdf_pages)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Split500_qpdf_cli)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Rotate500_pdf_pages)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Rotate500_qpdf_cli)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Read200_read_pdf)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Read200_pdftotext)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
