// The vision and search tools against peers doing the same work, side by side in one run:
//  - a picture prepared for the vision model (decode, ceiling, encode under 2 MiB) against
//    `vips thumbnail` + `vips jpegsave` (libvips-tools) doing the same resize and encode, for a
//    20-megapixel noise picture and a 4K screenshot-like picture; target: at most 1.2×;
//  - text recognition of 10 scanned pages with 500 ms of backend latency against the same pages
//    sent one after another; target: at most 0.45× the sequential wall time;
//  - read_pdf with "ocr" of a PDF whose one page shows millions of one-letter words (some 150 KB;
//    stacked on one spot, and spread) against read_pdf of the same file without it, both as the
//    program's router runs them: what the program's own memory rose by (the most over the
//    iterations), the time ratio, and whether each was refused with the sentence of a worker at
//    its limit;
//  - read_pdf with "ocr" of three pages with a text layer of a 900-page report against read_pdf of
//    the same pages without it, both as the program's router runs them: the time ratio;
//  - parse_duckduckgo of a 1 MB results page against `xmllint --html --noout` (libxml2-utils) on
//    the same page; target: at most 1×.
// Fixtures are generated in a temporary folder (also HOME) removed at exit.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "velora_testing/flate.hpp"
#include "velora_testing/pdf.hpp"
#include "velora_testing/peak_memory.hpp"

#include "fake_backend/fake_backend.hpp"
#include "velora_lib/backend.hpp"
#include "velora_lib/gateway_tools.hpp"
#include "velora_lib/pdf_render.hpp"
#include "velora_lib/vision.hpp"
#include "velora_lib/web_search.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/vision.hpp"

namespace fs = std::filesystem;
namespace tv = velora_tools::vision;
using json = nlohmann::json;

namespace {

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A PDF of blank pages (no text layer: every page goes to recognition).
std::string blank_pdf(int pages) {
  std::vector<std::string> body(3 + pages);
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 3 + i);
  body[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  body[2] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  for (int i = 0; i < pages; ++i) body[3 + i] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>";
  return velora_testing::pdf_from_objects(body, "%PDF-1.4\n");
}

struct Fixtures {
  fs::path dir;
  fs::path noise, screen, pdf, page;
  std::string page_html;
  Fixtures() {
    dir = fs::temp_directory_path() / ("velora-vision-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("HOME", dir.c_str(), 1);
    std::mt19937 rng(1);
    {
      std::vector<std::uint8_t> px(std::size_t(5000) * 4000 * 3);
      for (auto& v : px) v = std::uint8_t(rng());
      auto img = tv::Image::from_pixels(px.data(), 5000, 4000, 3);
      noise = dir / "noise.png";
      write(noise, tv::encode_png(*img).value());
    }
    {
      // A 4K desktop: flat panels, bars and lines of "text".
      std::vector<std::uint8_t> px(std::size_t(3840) * 2160 * 3, 236);
      for (int y = 0; y < 2160; ++y)
        for (int x = 0; x < 3840; ++x) {
          std::uint8_t* p = &px[(std::size_t(y) * 3840 + x) * 3];
          if (y < 60) p[0] = p[1] = p[2] = 40;
          else if (x < 500) p[0] = 30, p[1] = 60, p[2] = 110;
          else if ((y / 24) % 2 == 0 && (x * 7 + y * 3) % 11 < 5 && x % 900 < 820) p[0] = p[1] = p[2] = 20;
        }
      auto img = tv::Image::from_pixels(px.data(), 3840, 2160, 3);
      screen = dir / "screen.png";
      write(screen, tv::encode_png(*img).value());
    }
    pdf = dir / "scan.pdf";
    write(pdf, blank_pdf(10));
    // About 1 MB of results.
    while (page_html.size() < 1'000'000) {
      const int i = int(page_html.size() % 100000);
      page_html += fmt::format(
          "<div class=\"result results_links\"><div class=\"links_main\"><h2 class=\"result__title\"><a rel=\"nofollow\" "
          "class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample{}.org%2Fpage&amp;rut=ab\">Заголовок "
          "&laquo;{}&raquo;</a></h2><a class=\"result__snippet\" href=\"#\">Текст сниппета <b>номер</b> {} &mdash; "
          "описание страницы.</a></div></div>\n",
          i, i, i);
    }
    page_html = "<html><head><title>r</title></head><body>" + page_html + "</body></html>";
    page = dir / "page.html";
    write(page, page_html);
  }
  ~Fixtures() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

tv::EncodedImage prepare(const fs::path& file) {
  auto decoded = tv::decode(read(file));
  auto flat = tv::flatten_alpha(decoded->image);
  auto fitted = tv::fit_file_limit(*flat);
  return tv::encode_for_vision(*fitted, false).value();
}

// The peer makes the picture we send: the same size, at the quality the ladder ended on (noise
// needs the lowest step and shrinking; the screenshot goes at the first).
void peer(const fs::path& file, const tv::EncodedImage& ours, int quality) {
  const auto& f = fixtures();
  run(fmt::format("vips thumbnail {} {}/t.v {} --height {} --size force && vips jpegsave {}/t.v {}/t.jpg --Q {}",
                  file.string(), f.dir.string(), ours.width, ours.height, f.dir.string(), f.dir.string(), quality));
}

void BM_PrepareNoise20MP(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(prepare(fixtures().noise));
}
void BM_PeerNoise20MP(benchmark::State& state) {
  const auto ours = prepare(fixtures().noise);
  for (auto _ : state) peer(fixtures().noise, ours, 70);
}
void BM_Prepare4KScreenshot(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(prepare(fixtures().screen));
}
void BM_Peer4KScreenshot(benchmark::State& state) {
  const auto ours = prepare(fixtures().screen);
  for (auto _ : state) peer(fixtures().screen, ours, 90);
}

// ---- recognition with backend latency ----

struct MemoryKeychain {
  std::mutex mutex;
  std::map<std::string, std::string> items;
  velora_lib::backend::CredentialStore store() {
    velora_lib::backend::CredentialStore s;
    s.read = [this](const std::string& k) -> std::expected<std::optional<std::string>, std::string> {
      std::lock_guard lock(mutex);
      auto it = items.find(k);
      if (it == items.end()) return std::optional<std::string>{};
      return std::optional<std::string>(it->second);
    };
    s.write = [this](const std::string& k, const std::string& v) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      items[k] = v;
      return {};
    };
    s.remove = [this](const std::string& k) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      items.erase(k);
      return {};
    };
    return s;
  }
};

struct Backend {
  velora_testing::FakeBackend fake;
  MemoryKeychain keychain;
  std::shared_ptr<velora_lib::backend::BackendState> state;
  Backend() {
    state = velora_lib::backend::BackendState::with_settings("bench", "1.0", fake.base_url(), "bench/refresh-token",
                                                             keychain.store());
    keychain.items["bench/refresh-token"] = fake.issue_refresh_token("bench@example.org");
    fake.set_delay("/v1/vision", std::chrono::milliseconds(500));
  }
};

void BM_Ocr10PagesThreeAtATime(benchmark::State& state) {
  Backend b;
  velora_lib::backend::BackendGateway gateway(b.state);
  for (auto _ : state) {
    auto r = velora_lib::vision::read_pdf_ocr_with(&gateway, {{"path", fixtures().pdf.string()}}, nullptr, "task", "c");
    if (!r) state.SkipWithError(r.error().c_str());
  }
}

void BM_Ocr10PagesOneAfterAnother(benchmark::State& state) {
  Backend b;
  velora_lib::backend::BackendGateway gateway(b.state);
  for (auto _ : state) {
    for (std::uint32_t page = 1; page <= 10; ++page) {
      auto rendered = velora_lib::pdf_render::render_pages(fixtures().pdf, {page}, 200, 5000);
      auto img = tv::Image::from_pixels((*rendered)[0].image.rgba.data(), (*rendered)[0].image.width,
                                        (*rendered)[0].image.height, 4);
      auto encoded = tv::encode_for_vision(*tv::fit_file_limit(*tv::flatten_alpha(*img)), false);
      auto r = tv::ask_model(gateway, *encoded, velora_lib::vision::kOcrQuestion, {"text", "high", 8192}, nullptr,
                             "task", fmt::format("c-p{}", page));
      if (!r) state.SkipWithError(r.error().c_str());
    }
  }
}

// A text layer of millions of one-letter words: nothing to recognise, everything to read.
void BM_OcrHeavyTextLayer(benchmark::State& state) {
  namespace rw = velora_tools::reader_worker;
  // 0: the glyphs stacked four thousand on one spot (a reader keeps little of them); 1: spread, each
  // a word of its own (as heavy as a worker's memory).
  const bool spread = state.range(0) == 1;
  const fs::path heavy = fixtures().dir / (spread ? "spread.pdf" : "stacked.pdf");
  if (!fs::exists(heavy)) {
    write(heavy, velora_testing::pdf_with_packed_first_page(
                     "BT /F1 10 Tf 12 TL 20 750 Td ",
                     spread ? velora_testing::spread_glyphs() : velora_testing::stacked_glyphs(), spread ? 975 : 990));
  }
  const json args{{"path", heavy.string()}, {"ocr", true}};
  const velora_tools::dispatch::ToolRequest read{.name = "read_pdf", .args = {{"path", heavy.string()}}};
  std::vector<double> t_ocr, t_read, rise_ocr, rise_read;
  // Either call may be refused with the sentence of a worker at its limit: a file as heavy as the
  // worker's memory.
  bool ocr_refused = false, read_refused = false;
  const auto seconds_since = [](auto start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    {
      velora_testing::PeakFromNow peak;
      const auto start = std::chrono::steady_clock::now();
      auto r = velora_lib::vision::read_pdf_ocr_with(nullptr, args, nullptr, "task", "c");
      t_ocr.push_back(seconds_since(start));
      rise_ocr.push_back(peak.rise_kib() / 1024.0);
      ocr_refused = !r;
    }
    {
      velora_testing::PeakFromNow peak;
      const auto start = std::chrono::steady_clock::now();
      auto r = rw::dispatch(read, nullptr);
      t_read.push_back(seconds_since(start));
      rise_read.push_back(peak.rise_kib() / 1024.0);
      read_refused = !r || !*r;
    }
  }
  state.counters["ocr_s"] = median(t_ocr);
  state.counters["read_pdf_s"] = median(t_read);
  state.counters["time_ratio"] = median(t_ocr) / std::max(median(t_read), 1e-9);
  state.counters["ocr_program_rise_mb"] = *std::max_element(rise_ocr.begin(), rise_ocr.end());
  state.counters["read_pdf_program_rise_mb"] = *std::max_element(rise_read.begin(), rise_read.end());
  state.counters["ocr_refused"] = ocr_refused;
  state.counters["read_pdf_refused"] = read_refused;
}

// Three pages with a text layer of a 900-page report read with "ocr" against read_pdf of the same
// pages without it, both as the program's router runs them (through its warm reader worker),
// alternately: nothing to recognise, so the two cost about the same.
void BM_OcrLongTextLayer(benchmark::State& state) {
  namespace rw = velora_tools::reader_worker;
  const fs::path report = fixtures().dir / "report_900.pdf";
  if (!fs::exists(report)) {
    write(report, velora_testing::text_pages_pdf(900, 31, "BT /F1 9 Tf 12 TL 40 760 Td", [](int page, int line) {
      return fmt::format("Section {} line {}: the supplier delivers the goods as agreed in clause", page, line);
    }));
  }
  const json args{{"path", report.string()}, {"pages", "450-452"}};
  json with_ocr = args;
  with_ocr["ocr"] = true;
  const velora_tools::dispatch::ToolRequest read{.name = "read_pdf", .args = args};
  (void)rw::dispatch(read, nullptr);  // a warm worker for both
  std::vector<double> t_ocr, t_read;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = velora_lib::vision::read_pdf_ocr_with(nullptr, with_ocr, nullptr, "task", "c");
    t_ocr.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r || r->first["page_count"] != 900) {
      state.SkipWithError(r ? "wrong page count" : r.error().c_str());
      return;
    }
    start = std::chrono::steady_clock::now();
    auto plain = rw::dispatch(read, nullptr);
    t_read.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!plain || !*plain) {
      state.SkipWithError("read_pdf failed");
      return;
    }
  }
  state.counters["ocr_ms"] = median(t_ocr);
  state.counters["read_pdf_ms"] = median(t_read);
  state.counters["time_ratio"] = median(t_ocr) / std::max(median(t_read), 1e-9);
}

// ---- results page ----

void BM_ParseDuckDuckGo1MB(benchmark::State& state) {
  velora_lib::web_search::DuckDuckGo ddg;
  for (auto _ : state) benchmark::DoNotOptimize(ddg.parse_duckduckgo(fixtures().page_html, 10000));
}
void BM_PeerXmllint1MB(benchmark::State& state) {
  for (auto _ : state) run(fmt::format("xmllint --html --noout {} 2>/dev/null || true", fixtures().page.string()));
}

}  // namespace

BENCHMARK(BM_PrepareNoise20MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PeerNoise20MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Prepare4KScreenshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Peer4KScreenshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ocr10PagesThreeAtATime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Ocr10PagesOneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OcrHeavyTextLayer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OcrLongTextLayer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(21);
BENCHMARK(BM_ParseDuckDuckGo1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PeerXmllint1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
