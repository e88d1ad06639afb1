// PDF files as LibreOffice writes them (embedded Cyrillic fonts, its own object layout): read_pdf
// gives the Russian text pdftotext gives, and every page operation writes files the peers accept.
// One LibreOffice start for the whole suite.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "pdf_fixture.hpp"
#include "velora_tools/pdf.hpp"

namespace {

using namespace pdf_test;
namespace pdf = velora_tools::pdf_tools;

std::string squeeze(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out += c;
    }
  }
  return out;
}

class OfficePdf : public PdfTest {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v soffice >/dev/null 2>&1") != 0) return;
    char folder_template[] = "/tmp/velora-pdf-office-XXXXXX";
    if (!::mkdtemp(folder_template)) return;
    folder_ = new fs::path(folder_template);
    std::string text;
    for (int i = 1; i <= 120; ++i) {
      text += fmt::format("Строка {}: договор поставки между ООО «Ромашка» и ИП Ёлкин, сумма {} руб.\n", i, i * 1000);
    }
    spit(*folder_ / "russian.txt", text);
    const int lock = ::open("/tmp/velora-libreoffice.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    const std::string command = fmt::format(
        "cd {0} && timeout 240 soffice -env:UserInstallation=file://{0}/lo-profile --headless --norestore "
        "--infilter='Text (encoded):UTF8,LF,,,' --convert-to pdf --outdir {0} {0}/russian.txt >/dev/null 2>&1",
        folder_->string());
    (void)std::system(command.c_str());
    if (lock >= 0) ::close(lock);
  }
  static void TearDownTestSuite() {
    if (!folder_) return;
    std::error_code ec;
    fs::remove_all(*folder_, ec);
    delete folder_;
    folder_ = nullptr;
  }
  fs::path russian() const {
    const fs::path copy = at("russian.pdf");
    if (!fs::exists(copy)) fs::copy_file(*folder_ / "russian.pdf", copy);
    return copy;
  }
  void SetUp() override {
    PdfTest::SetUp();
    if (!folder_) GTEST_SKIP() << "LibreOffice is not installed";
    ASSERT_TRUE(fs::exists(*folder_ / "russian.pdf")) << "LibreOffice did not convert the fixture";
  }

  static fs::path* folder_;
};

fs::path* OfficePdf::folder_ = nullptr;

TEST_F(OfficePdf, RussianTextReadsBackInCyrillicAsPdftotextSeesIt) {
  const fs::path file = russian();
  const auto peer = pdftotext_pages(file);
  ASSERT_GE(peer.size(), 2u);
  auto r = pdf::read_pdf({{"path", file.string()}});
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ((*r)["page_count"], peer.size());
  for (std::size_t i = 0; i < peer.size(); ++i) {
    EXPECT_EQ(squeeze((*r)["pages"][i]["text"]), peer[i]) << "page " << i + 1;
  }
  const std::string text = (*r)["text"];
  EXPECT_NE(text.find("Строка 1: договор поставки между ООО «Ромашка» и ИП Ёлкин, сумма 1000 руб."), std::string::npos)
      << text.substr(0, 300);
  EXPECT_NE(text.find("Строка 120:"), std::string::npos);
  EXPECT_EQ((*r)["scanned"], false);
  EXPECT_TRUE((*r)["note"].is_null());
}

TEST_F(OfficePdf, PageOperationsOnALibreOfficeFile) {
  const fs::path file = russian();
  const auto peer = pdftotext_pages(file);
  const std::size_t n = peer.size();
  ASSERT_GE(n, 2u);
  const fs::path scan = write("scan.pdf", make_pdf({Page{"", true}}));

  // Merged with itself and with a scan: everything in order, the scan still without text.
  const fs::path merged = at("merged.pdf");
  auto m = pdf::pdf_pages({{"operation", "merge"},
                           {"paths", {file.string(), scan.string(), file.string()}},
                           {"destination", merged.string()}});
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_TRUE(passes_qpdf_check(merged));
  std::vector<std::string> expected = peer;
  expected.push_back("");
  expected.insert(expected.end(), peer.begin(), peer.end());
  EXPECT_EQ(pdftotext_pages(merged), expected);
  auto read = pdf::read_pdf({{"path", merged.string()}});
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_NE((*read)["note"].get<std::string>().find(fmt::format("pages: \"{}\"", n + 1)), std::string::npos);

  // Split into single pages, then each part read back.
  auto s = pdf::pdf_pages({{"operation", "split"}, {"path", file.string()}, {"destination", at("parts").string()}});
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_EQ(s->written.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(s->written[i], at(fmt::format("parts/russian_стр{}.pdf", i + 1)).string());
    EXPECT_TRUE(passes_qpdf_check(s->written[i]));
    EXPECT_EQ(pdftotext_pages(s->written[i]), std::vector<std::string>{peer[i]});
    // Fonts and pages of the other parts are not carried along.
    EXPECT_LT(fs::file_size(s->written[i]), fs::file_size(file));
  }

  // Rotated in place by each angle in turn: the text stays, the angle adds up.
  int total = 0;
  for (int angle : {90, 180, 270}) {
    auto t = pdf::pdf_pages({{"operation", "rotate"}, {"path", file.string()}, {"angle", angle}});
    ASSERT_TRUE(t.has_value()) << t.error();
    total = (total + angle) % 360;
    EXPECT_TRUE(passes_qpdf_check(file));
    EXPECT_EQ(pdfinfo_field(file, "rot", 1), std::to_string(total));
  }
  EXPECT_EQ(pdftotext_pages(file).size(), n);
}

}  // namespace
