// The PDF tools' own operations in a reader worker: the text layer and the drawn pages that the
// recognition of scans takes from a file the caller opened once. A heavy text layer and a page that
// draws for minutes reach the worker's limits, never the program's, with read_pdf's sentence; a
// stop ends the drawing worker; what is read is the file that was opened, whatever its name leads
// to afterwards; ordinary files read and draw as ever.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velora_testing/files.hpp"
#include "velora_testing/flate.hpp"
#include "velora_testing/pdf.hpp"
#include "velora_testing/peak_memory.hpp"
#include "velora_testing/process_group.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/pdf.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/trace.hpp"
#include "velora_tools/workspace.hpp"

namespace {

namespace fs = std::filesystem;
namespace rw = velora_tools::reader_worker;
namespace pdf = velora_tools::pdf_tools;
namespace workspace = velora_tools::workspace;
using json = nlohmann::json;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A page of text of `width` × `height` units, and a second page.
std::string two_pages(const std::string& first, const std::string& second, int width = 612, int height = 792) {
  const auto content = [](const std::string& text) {
    const std::string c = fmt::format("BT /F1 12 Tf 40 60 Td ({}) Tj ET", text);
    return fmt::format("<< /Length {} >>\nstream\n{}\nendstream", c.size(), c);
  };
  const std::string page = fmt::format(
      "/MediaBox [0 0 {} {}] /Resources << /Font << /F1 4 0 R >> >>", width, height);
  return velora_testing::pdf_from_objects({
      "",
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R " + page + " /Contents 6 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Page /Parent 2 0 R " + page + " /Contents 7 0 R >>",
      content(first),
      content(second),
  });
}

// The texts without the white space the extractor leaves around them.
std::vector<std::string> trimmed(std::vector<std::string> texts) {
  for (auto& t : texts) {
    t.erase(0, t.find_first_not_of(" \n"));
    t.erase(t.find_last_not_of(" \n") + 1);
  }
  return texts;
}

struct PdfOperations : ::testing::Test {
  velora_testing::TempHome home;
  PdfOperations() { velora_tools::trace::test_hooks::reset(); }
  ~PdfOperations() override {
    rw::test_hooks::set_limits(std::nullopt, std::nullopt);
    rw::test_hooks::drop_idle();
  }
  fs::path write(const std::string& name, const std::string& bytes) const {
    velora_testing::spit(home.path() / name, bytes);
    return home.path() / name;
  }
  static workspace::InputFile opened(const fs::path& path) {
    auto file = workspace::open_input(path);
    EXPECT_TRUE(file.has_value()) << path;
    return std::move(*file);
  }
  // A worker waiting idle, started under the limits set now; its pid.
  static pid_t idle_worker() {
    rw::test_hooks::drop_idle();
    rw::prestart();
    for (int i = 0; i < 3000 && rw::test_hooks::idle() == 0; ++i) std::this_thread::sleep_for(10ms);
    return rw::test_hooks::idle_pid();
  }
};

TEST_F(PdfOperations, TheTextLayerIsReadByAWorkerAsReadPdfReadsIt) {
  // The chosen pages' texts alone come back, in the order chosen.
  const fs::path plain = write("обычный.pdf", two_pages("First page here", "Second page here"));
  auto layer = pdf::text_layer(opened(plain), plain.string(), {{"pages", "2,1"}}, 1, nullptr);
  ASSERT_TRUE(layer) << layer.error();
  EXPECT_EQ(layer->page_count, 2u);
  EXPECT_EQ(layer->selected, (pdf::PageList{2, 1}));
  EXPECT_EQ(trimmed(layer->texts), std::vector<std::string>{"Second page here"});
  EXPECT_EQ(pdf::text_layer(opened(plain), plain.string(), {{"pages", "3"}}, 10, nullptr).error(),
            "Страницы «3»: в документе всего 2");

  // A page of millions of one-letter words, just under the page bound, in some 150 KB: the worker
  // reaches its lowered limit on it, the program's memory stays, and the sentence is read_pdf's.
  const fs::path heavy = write("тяжёлый.pdf",
                               velora_testing::pdf_with_packed_first_page("BT /F1 10 Tf 20 750 Td ",
                                                                          velora_testing::stacked_glyphs(), 990));
  rw::test_hooks::set_limits(320ull * 1024 * 1024, std::nullopt);
  rw::test_hooks::drop_idle();
  velora_testing::PeakFromNow peak;
  auto refused = pdf::text_layer(opened(heavy), heavy.string(), json::object(), 10, nullptr);
  ASSERT_FALSE(refused) << "the heavy page was read within the lowered limit";
  if (!kSanitized) {
    EXPECT_LT(peak.rise_kib() / 1024, 256);
  }
  EXPECT_EQ(refused.error(), "Файл " + heavy.string() +
                                 " слишком тяжёл для чтения: его разбор занял бы больше 320 МБ памяти, чтение остановлено");
  velora_tools::dispatch::ToolRequest read{.name = "read_pdf", .args = {{"path", heavy.string()}}};
  const auto by_read_pdf = rw::dispatch(read, nullptr);
  ASSERT_TRUE(by_read_pdf && !*by_read_pdf);
  EXPECT_EQ(by_read_pdf->error(), refused.error());
}

TEST_F(PdfOperations, WhatIsReadAndDrawnIsTheFileThatWasOpened) {
  const fs::path path = write("отчёт.pdf", two_pages("Opened report", "Its second page", 612, 792));
  const workspace::InputFile file = opened(path);
  // The name now leads to another file.
  const fs::path other = write("другой.pdf", two_pages("Another report", "Another page", 300, 300));
  fs::rename(other, path);
  auto layer = pdf::text_layer(file, path.string(), json::object(), 10, nullptr);
  ASSERT_TRUE(layer) << layer.error();
  EXPECT_EQ(trimmed(layer->texts), (std::vector<std::string>{"Opened report", "Its second page"}));
  // Letter size at 72 dpi, twice page 2 then page 1, every pixel opaque.
  auto drawn = pdf::draw_pages(file, path.string(), {2, 2, 1}, 72, 5000, nullptr);
  ASSERT_TRUE(drawn) << drawn.error();
  ASSERT_EQ(drawn->size(), 3u);
  for (const auto& page : *drawn) {
    EXPECT_EQ(page.width, 612u);
    EXPECT_EQ(page.height, 792u);
    ASSERT_EQ(page.rgba.size(), 612u * 792u * 4u);
    EXPECT_EQ(page.rgba[3], 255);
  }
  EXPECT_EQ(pdf::draw_pages(file, path.string(), {1, 5}, 72, 100, nullptr).error(),
            "Страницы 5 нет: в документе 2 страницы");
  // Made ready for the vision model in the worker: a JPEG of the page at 200 dpi.
  auto picture = pdf::draw_page_for_vision(file, path.string(), 1, 200, 5000, nullptr);
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->mime, "image/jpeg");
  EXPECT_EQ(picture->width, 1700u);
  EXPECT_EQ(picture->height, 2200u);
  EXPECT_TRUE(picture->bytes.starts_with("\xFF\xD8")) << picture->bytes.substr(0, 4);
}

TEST_F(PdfOperations, APageThatDrawsForMinutesEndsItsWorkerAtTheLimit) {
  const fs::path nested = write("формы.pdf", velora_testing::nested_forms_pdf(5));
  ASSERT_LT(fs::file_size(nested), 4096u);
  rw::test_hooks::set_limits(std::nullopt, 2s);
  idle_worker();
  const workspace::InputFile file = opened(nested);
  // Its text reads at once: one page without a text layer.
  auto layer = pdf::text_layer(file, nested.string(), json::object(), 10, nullptr);
  ASSERT_TRUE(layer) << layer.error();
  EXPECT_EQ(layer->texts, std::vector<std::string>{""});
  const auto started = std::chrono::steady_clock::now();
  auto drawn = pdf::draw_page_for_vision(file, nested.string(), 1, 200, 5000, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_FALSE(drawn) << "drawn within the limit";
  EXPECT_EQ(drawn.error(),
            "Файл " + nested.string() + " слишком тяжёл для чтения: его разбор не уложился в 2 с, чтение остановлено");
}

TEST_F(PdfOperations, AStopEndsTheDrawingWorker) {
  const fs::path nested = write("формы.pdf", velora_testing::nested_forms_pdf(5));
  const fs::path plain = write("обычный.pdf", two_pages("Plain page", "Second"));
  const pid_t worker = idle_worker();
  ASSERT_GT(worker, 0);
  velora_tools::cancel::CancelState cancels;
  auto guard = cancels.register_call("draw-1");
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    // Stopped once the worker has drawn for half a second of processor time.
    const long per_second = ::sysconf(_SC_CLK_TCK);
    while (!done && velora_testing::cpu_ticks(worker) < per_second / 2) std::this_thread::sleep_for(5ms);
    cancels.cancel("draw-1");
  });
  const workspace::InputFile file = opened(nested);
  auto drawn = pdf::draw_page_for_vision(file, nested.string(), 1, 200, 5000, guard.get());
  done = true;
  stopper.join();
  ASSERT_FALSE(drawn);
  EXPECT_EQ(drawn.error(), velora_tools::cancel::kStoppedText);
  EXPECT_NE(::kill(worker, 0), 0) << "the stopped drawing's worker still runs";
  // The next page is drawn by another worker.
  auto next = pdf::draw_page_for_vision(opened(plain), plain.string(), 1, 72, 5000, nullptr);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->width, 612u);
}

}  // namespace
