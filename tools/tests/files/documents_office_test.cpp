// Content search inside documents that LibreOffice wrote: a Word document, workbooks (xlsx, xls)
// and a PDF.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "files/filetools_fixture.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/filesystem.hpp"

namespace {

using namespace filetools_test;
namespace filesystem = velora_tools::filesystem;
namespace documents = velora_tools::documents;

class OfficeDocuments : public FileToolsTest {
 protected:
  // LibreOffice instances are kept apart: a profile of their own, and one conversion at a time
  // across the test programs running in parallel.
  bool convert(const fs::path& source, const char* filter, const char* format, const fs::path& out_dir) {
    const int lock = ::open("/tmp/velora-libreoffice.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    const std::string command = fmt::format(
        "timeout 240 soffice -env:UserInstallation=file://{} --headless --norestore --infilter='{}' --convert-to {} "
        "--outdir '{}' '{}' >/dev/null 2>&1",
        (home.path() / "lo-profile").string(), filter, format, out_dir.string(), source.string());
    const int rc = std::system(command.c_str());
    if (lock >= 0) ::close(lock);
    return rc == 0;
  }
};

TEST_F(OfficeDocuments, SearchFindsWordsInsideDocxXlsxAndPdf) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "LibreOffice is not installed";
  const fs::path note = make("sources/note.txt", "Договор поставки\nКонтрагент: ООО «Ромашка», счёт 17\n");
  const fs::path table = make("sources/table.csv", "Имя;Город\nИван;Тверь\nКонтрагент;Самара\n");
  const fs::path out = at("documents");
  fs::create_directories(out);
  ASSERT_TRUE(convert(note, "Text (encoded):UTF8,LF,,,", "docx", out));
  ASSERT_TRUE(convert(note, "Text (encoded):UTF8,LF,,,", "pdf", out));
  ASSERT_TRUE(convert(table, "CSV:59,34,76", "xlsx", out));
  ASSERT_TRUE(convert(table, "CSV:59,34,76", "xls", out));
  ASSERT_TRUE(fs::exists(out / "note.docx") && fs::exists(out / "note.pdf") && fs::exists(out / "table.xlsx"));

  auto r = filesystem::search_files({{"path", out.string()}, {"contains", "КОНТРАГЕНТ"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  std::set<std::string> names;
  for (const auto& m : (*r)["matches"]) {
    names.insert(m["name"].get<std::string>());
    EXPECT_EQ(m["matched_by"], "content");
    EXPECT_NE(m["snippet"].get<std::string>().find("Контрагент"), std::string::npos) << m["snippet"];
  }
  EXPECT_EQ(names, (std::set<std::string>{"note.docx", "note.pdf", "table.xls", "table.xlsx"}));
  EXPECT_EQ((*r)["searched_content"], true);

  // The workbook's text: rows in order, each cell followed by a blank.
  EXPECT_EQ(documents::extract_text(out / "table.xlsx").value(),
            std::optional<std::string>("Имя Город \nИван Тверь \nКонтрагент Самара \n"));
  EXPECT_EQ(documents::extract_text(out / "table.xls").value(),
            std::optional<std::string>("Имя Город \nИван Тверь \nКонтрагент Самара \n"));
  const auto docx = documents::docx_text(out / "note.docx");
  ASSERT_TRUE(docx.has_value()) << docx.error();
  EXPECT_NE(docx->find("Договор поставки\n"), std::string::npos) << *docx;

  // A word that is in none of them finds nothing.
  EXPECT_EQ(filesystem::search_files({{"path", out.string()}, {"contains", "Самолёт"}}).value()["count"], 0);
}

}  // namespace
