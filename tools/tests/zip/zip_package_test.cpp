// The ZIP package module against real packages: a workbook LibreOffice wrote, rewritten with one part
// replaced, must keep every other entry exactly as stored and still open in LibreOffice.

#include <sys/file.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sheets/sheets_libreoffice.hpp"
#include "velora_testing/files.hpp"
#include "velora_tools/zip_package.hpp"

namespace fs = std::filesystem;
namespace zp = velora_tools::zip;
using velora_testing::slurp;
using velora_testing::spit;

namespace {

// What libzip itself says about one stored entry, read independently of the module under test.
struct RawEntry {
  std::string name;
  std::string compressed;  // the entry's bytes as stored in the archive
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  time_t mtime = 0;
};

std::vector<RawEntry> raw_entries(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr) << path;
  std::vector<RawEntry> out;
  if (!archive) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    RawEntry e{st.name, {}, st.crc, st.comp_method, st.mtime};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED);
    char buffer[8192];
    for (zip_int64_t n; file && (n = zip_fread(file, buffer, sizeof buffer)) > 0;) e.compressed.append(buffer, n);
    if (file) zip_fclose(file);
    out.push_back(std::move(e));
  }
  zip_discard(archive);
  return out;
}

// A small package of our own: one stored entry and one deflated one.
void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries, bool store_first) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    zip_source_t* src = zip_source_buffer(archive, entries[i].second.data(), entries[i].second.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entries[i].first.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             i == 0 && store_first ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  ASSERT_EQ(zip_close(archive), 0);
}

class ZipPackageTest : public ::testing::Test {
 protected:
  static inline fs::path work;
  static inline fs::path xlsx;  // written by LibreOffice from a CSV file

  // Converts with one LibreOffice start (one office at a time across suites).
  // CSV both ways is UTF-8 with commas.
  static std::string convert(const fs::path& input, const std::string& format) {
    const int lock = ::open("/tmp/velora-libreoffice.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    const fs::path out = work / ("out-" + format);
    fs::create_directories(out);
    std::vector<std::string> args = {"--infilter=CSV:44,34,76,1", "--convert-to",
                                     format == "csv" ? "csv:Text - txt - csv (StarCalc):44,34,76,1" : format,
                                     "--outdir", out.string(), input.string()};
    std::string failure = sheets_test::run_soffice(work / "lo-profile", args, 180);
    if (lock >= 0) ::close(lock);
    if (!failure.empty()) return "";
    return slurp(out / (input.stem().string() + "." + format));
  }

  static void SetUpTestSuite() {
    work = fs::temp_directory_path() / ("velora-zip-test-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    spit(work / "book.csv", "name,count\nПривет,1\nмир,2\n");
    ASSERT_FALSE(convert(work / "book.csv", "xlsx").empty()) << "LibreOffice did not write the workbook";
    xlsx = work / "book.xlsx";
    fs::copy_file(work / "out-xlsx" / "book.xlsx", xlsx);
  }
  static void TearDownTestSuite() { fs::remove_all(work); }
};

TEST_F(ZipPackageTest, RewriteKeepsEveryUntouchedEntryAsStoredAndLibreOfficeOpensIt) {
  auto package = zp::Package::open(xlsx);
  ASSERT_TRUE(package) << package.error();
  auto shared = package->read("xl/sharedStrings.xml");
  ASSERT_TRUE(shared) << shared.error();
  const auto at = shared->find("Привет");
  ASSERT_NE(at, std::string::npos);
  std::string changed = *shared;
  changed.replace(at, std::string("Привет").size(), "Пока");

  const fs::path out = work / "changed.xlsx";
  auto written = zp::rewrite(xlsx, out, {{"xl/sharedStrings.xml", changed}, {"customXml/velora.txt", "added"}});
  ASSERT_TRUE(written) << written.error();

  const auto before = raw_entries(xlsx);
  const auto after = raw_entries(out);
  ASSERT_GT(before.size(), 5u);
  ASSERT_EQ(after.size(), before.size() + 1);
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].name);
    EXPECT_EQ(after[i].name, before[i].name);  // same order
    EXPECT_EQ(after[i].mtime, before[i].mtime);
    if (before[i].name == "xl/sharedStrings.xml") continue;
    EXPECT_EQ(after[i].crc, before[i].crc);
    EXPECT_EQ(after[i].method, before[i].method);
    EXPECT_TRUE(after[i].compressed == before[i].compressed) << "compressed bytes differ";
  }
  EXPECT_EQ(after.back().name, "customXml/velora.txt");

  auto reread = zp::Package::open(out);
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread->read("xl/sharedStrings.xml"), changed);
  EXPECT_EQ(*reread->read("customXml/velora.txt"), "added");

  const std::string csv = convert(out, "csv");
  EXPECT_NE(csv.find("\"Пока\",1"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\"мир\",2"), std::string::npos) << csv;
}

TEST_F(ZipPackageTest, ListsReadsAndStreamsEntries) {
  auto package = zp::Package::open(xlsx);
  ASSERT_TRUE(package);
  auto entries = package->entries();
  ASSERT_TRUE(entries);
  const auto raw = raw_entries(xlsx);
  ASSERT_EQ(entries->size(), raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    EXPECT_EQ((*entries)[i].name, raw[i].name);
    EXPECT_EQ((*entries)[i].crc, raw[i].crc);
    EXPECT_EQ((*entries)[i].compressed_size, raw[i].compressed.size());
  }

  auto whole = package->read("xl/workbook.xml");
  ASSERT_TRUE(whole);
  std::string streamed;
  ASSERT_TRUE(package->stream("xl/workbook.xml", [&](const char* d, std::size_t n) {
    streamed.append(d, n);
    return true;
  }));
  EXPECT_EQ(streamed, *whole);
  // A chunk callback may stop early; that is not an error.
  int chunks = 0;
  EXPECT_TRUE(package->stream("xl/workbook.xml", [&](const char*, std::size_t) { return ++chunks < 1; }));
  EXPECT_EQ(chunks, 1);

  // Names fall back to ASCII case-insensitive matching and report the stored spelling.
  EXPECT_EQ(package->find("XL/Workbook.XML"), "xl/workbook.xml");
  EXPECT_FALSE(package->has("xl/nothing.xml"));
  EXPECT_EQ(package->read("xl/nothing.xml").error(), "в архиве нет части xl/nothing.xml");
  // The size cap refuses instead of growing without bound.
  auto capped = package->read("xl/workbook.xml", 16);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().find("слишком велика"), std::string::npos);
}

TEST_F(ZipPackageTest, OpenAndRewriteRefuseWhatIsNotAPackage) {
  const auto missing = zp::Package::open(work / "missing.xlsx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  const auto folder = zp::Package::open(work);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("os error 21"), std::string::npos);
  spit(work / "plain.xlsx", "just text, not a package");
  EXPECT_FALSE(zp::Package::open(work / "plain.xlsx"));

  // Nothing is written for a bad source or a bad change list.
  EXPECT_FALSE(zp::rewrite(work / "plain.xlsx", work / "never1.xlsx", {}));
  EXPECT_FALSE(zp::rewrite(xlsx, work / "never2.xlsx", {{"a.xml", "1"}, {"a.xml", "2"}}));
  EXPECT_FALSE(zp::rewrite(xlsx, work / "never3.xlsx", {{"", "1"}}));
  for (const auto& e : fs::directory_iterator(work)) EXPECT_EQ(e.path().filename().string().find("never"), std::string::npos);
  for (const auto& e : fs::directory_iterator(work)) EXPECT_EQ(e.path().filename().string().find(".velora-"), std::string::npos);
}

TEST_F(ZipPackageTest, RewriteInPlaceKeepsStoredEntriesStoredAndTheFileMode) {
  const fs::path path = work / "doc.zip";
  make_zip(path, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", "<a/>"}}, true);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  auto written = zp::rewrite(path, path, {{"mimetype", "application/x-changed"}, {"content.xml", "<b/>"}});
  ASSERT_TRUE(written) << written.error();
  const auto after = raw_entries(path);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].name, "mimetype");
  EXPECT_EQ(after[0].method, ZIP_CM_STORE);
  EXPECT_EQ(after[0].compressed, "application/x-changed");
  EXPECT_EQ(after[1].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(*zp::Package::open(path)->read("content.xml"), "<b/>");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ZipPackageTest, RewriteGivesEntriesWithoutAUnixModeAReadableOne) {
  const fs::path path = work / "windows.docx";
  make_zip(path, {{"word/document.xml", "<w:document/>"}, {"word/styles.xml", "<w:styles/>"}, {"word/", ""}}, false);
  {
    // As a package written on Windows: MS-DOS attributes, no Unix mode at all.
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), 0, &error);
    ASSERT_NE(archive, nullptr);
    for (zip_uint64_t i = 0; i < 3; ++i) ASSERT_EQ(zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_DOS, 0), 0);
    ASSERT_EQ(zip_close(archive), 0);
  }
  const auto before = raw_entries(path);
  ASSERT_TRUE(zp::rewrite(path, path, {{"word/document.xml", "<w:document>x</w:document>"}}));
  const auto after = raw_entries(path);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1].compressed, before[1].compressed);  // untouched bytes stay as they were
  // zipinfo, not our reader, says what a user's unzip will make of them.
  const fs::path listing = work / "windows.txt";
  ASSERT_EQ(std::system(("zipinfo " + path.string() + " > " + listing.string()).c_str()), 0);
  const std::string text = slurp(listing);
  EXPECT_NE(text.find("-rw-r--r--"), std::string::npos) << text;
  EXPECT_NE(text.find("drwxr-xr-x"), std::string::npos) << text;
  EXPECT_NE(text.find(" unx "), std::string::npos) << text;
  EXPECT_EQ(text.find(" fat "), std::string::npos) << text;
}

}  // namespace

namespace {

TEST(ZipWrite, NewPackageHoldsExactlyTheEntriesInOrder) {
  const fs::path dir = fs::temp_directory_path() / ("velora-zip-write-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path target = dir / "new.docx";
  spit(target, "old content that must be replaced whole");
  const std::string big(100000, 'a');
  ASSERT_TRUE(zp::write(target, {{"b.xml", "<b/>"}, {"word/", ""}, {"a.bin", big}}));
  auto raw = raw_entries(target);
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw[0].name, "b.xml");
  EXPECT_EQ(raw[1].name, "word/");
  EXPECT_EQ(raw[2].name, "a.bin");
  EXPECT_EQ(raw[2].method, ZIP_CM_DEFLATE);
  auto package = zp::Package::open(target);
  ASSERT_TRUE(package);
  EXPECT_EQ(*package->read("a.bin"), big);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A refused write leaves the old file and no temporary sibling.
  EXPECT_FALSE(zp::write(target, {{"", "x"}}));
  EXPECT_TRUE(zp::Package::open(target));
  std::size_t files = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++files;
  EXPECT_EQ(files, 1u);
  fs::remove_all(dir);
}

}  // namespace

namespace {

TEST(ZipRewrite, RemovedEntriesLeaveNoTraceAndTheRestStaysAsStored) {
  const fs::path dir = fs::temp_directory_path() / ("velora-zip-remove-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path path = dir / "book.xlsx";
  // The secret sits stored, so its bytes would show in the file itself if the archive were only patched.
  const std::string secret = "<t>СЕКРЕТ-удалённого-листа</t>";
  make_zip(path, {{"xl/worksheets/sheet2.xml", secret}, {"xl/workbook.xml", "<workbook/>"},
                  {"xl/worksheets/_rels/sheet2.xml.rels", "<Relationships/>"}, {"xl/worksheets/sheet1.xml", "<a/>"}},
           true);
  ASSERT_NE(slurp(path).find(secret), std::string::npos);
  const auto before = raw_entries(path);

  struct Refused {
    std::vector<zp::NewEntry> changes;
    std::vector<std::string> removed;
    std::string why;
  };
  const Refused refused[] = {
      {{}, {"xl/worksheets/sheet9.xml"}, "в архиве нет части xl/worksheets/sheet9.xml"},
      {{}, {"XL/Worksheets/Sheet2.xml"}, "в архиве нет части XL/Worksheets/Sheet2.xml"},
      {{{"xl/workbook.xml", "<x/>"}}, {"xl/workbook.xml"}, "часть xl/workbook.xml и заменяется, и удаляется"},
      {{}, {"xl/workbook.xml", "xl/workbook.xml"}, "часть xl/workbook.xml удаляется дважды"},
  };
  for (const auto& r : refused) {
    auto out = zp::rewrite(path, path, r.changes, r.removed);
    ASSERT_FALSE(out) << r.why;
    EXPECT_NE(out.error().find(r.why), std::string::npos) << out.error();
  }
  EXPECT_EQ(raw_entries(path).size(), before.size());  // every refusal left the file as it was

  auto written = zp::rewrite(path, path, {{"xl/workbook.xml", "<workbook><sheets/></workbook>"}},
                             {"xl/worksheets/sheet2.xml", "xl/worksheets/_rels/sheet2.xml.rels"});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(slurp(path).find(secret), std::string::npos);
  const auto after = raw_entries(path);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].name, "xl/workbook.xml");
  EXPECT_EQ(after[1].name, "xl/worksheets/sheet1.xml");
  EXPECT_TRUE(after[1].compressed == before[3].compressed);
  EXPECT_EQ(after[1].crc, before[3].crc);
  EXPECT_EQ(*zp::Package::open(path)->read("xl/workbook.xml"), "<workbook><sheets/></workbook>");
  std::size_t files = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++files;
  EXPECT_EQ(files, 1u);  // no temporary left beside it
  fs::remove_all(dir);
}

}  // namespace
