#pragma once
// A temporary HOME with a work folder, and builders of small .docx packages for the Word suites.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velora_testing/files.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/docx_tools.hpp"
#include "velora_tools/zip_package.hpp"

namespace word_test {

namespace fs = std::filesystem;
namespace dt = velora_tools::docx_tools;
using json = nlohmann::json;

inline const char* kNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// A whole main document around `body` (the content of w:body).
inline std::string document(const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"") + kNs +
         "\"><w:body>" + body + "</w:body></w:document>";
}

inline std::string para(const std::string& text, const std::string& style = "") {
  std::string p = "<w:p>";
  if (!style.empty()) p += "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
  return p + "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

inline std::vector<velora_tools::zip::NewEntry> base_entries(const std::string& document_xml) {
  return {{"[Content_Types].xml",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
           "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
           "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
          {"_rels/.rels",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
           "Target=\"word/document.xml\"/></Relationships>"},
          {"word/document.xml", document_xml}};
}

inline fs::path make_docx(const fs::path& path, const std::string& document_xml,
                          std::vector<velora_tools::zip::NewEntry> extra = {}) {
  auto entries = base_entries(document_xml);
  for (auto& e : extra) entries.push_back(std::move(e));
  fs::create_directories(path.parent_path());
  auto ok = velora_tools::zip::write(path, entries);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error());
  return path;
}

class WordTest : public ::testing::Test {
 protected:
  fs::path work() const { return home.path() / "work"; }
  fs::path at(const std::string& rel) const { return work() / rel; }
  void SetUp() override { fs::create_directories(work()); }
  velora_testing::TempHome home;
};

}  // namespace word_test
