// Small .docx files whose main document inflates to a huge part: one run of a hundred megabytes, or
// a million tiny runs. Each Word call runs in a child process and its peak memory is taken from
// the system's accounting of that child; the fixtures are written by a streaming generator, so the
// test itself never holds them.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "word_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace dt = velora_tools::docx_tools;
using json = nlohmann::json;
using velora_testing::slurp;

constexpr long kPeakLimitKb = 256 * 1024;

// A .docx whose body is one paragraph of `run_chars` letters in one run, or `runs` paragraphs of one
// tiny run each, deflated as it is generated.
void make_docx(const fs::path& path, std::uint64_t run_chars, std::uint64_t runs) {
  const std::string script = fmt::format(R"PY(
import zipfile, sys
path, run_chars, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ns = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr('_rels/.rels', '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
    with z.open('word/document.xml', 'w', force_zip64=True) as f:
        f.write(('<?xml version="1.0" encoding="UTF-8"?><w:document ' + ns + '><w:body>').encode())
        if run_chars:
            f.write(b'<w:p><w:r><w:t>Start ')
            chunk = b'abcdefgh' * 8192
            left = run_chars
            while left > 0:
                f.write(chunk[:min(left, len(chunk))])
                left -= len(chunk)
            f.write(b'</w:t></w:r></w:p>')
        piece = b'<w:p><w:r><w:t>x</w:t></w:r></w:p>' * 1000
        for _ in range(runs // 1000):
            f.write(piece)
        f.write(b'<w:p><w:r><w:t>End</w:t></w:r></w:p></w:body></w:document>')
)PY");
  const fs::path py = path.parent_path() / "make_docx.py";
  velora_testing::spit(py, script);
  const std::string command = fmt::format("python3 '{}' '{}' {} {}", py.string(), path.string(), run_chars, runs);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

struct ChildRun {
  std::string answer;  // what the call answered, as the child wrote it
  long peak_kb = 0;
};

// `call` in a child process; its answer and the child's peak resident memory.
ChildRun in_child(const fs::path& answer_file, const std::function<std::string()>& call) {
  ::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string answer = call();
    if (FILE* f = std::fopen(answer_file.c_str(), "w")) {
      std::fwrite(answer.data(), 1, answer.size(), f);
      std::fclose(f);
    }
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ChildRun out;
  if (::wait4(pid, &status, 0, &usage) != pid) return out;
  out.peak_kb = usage.ru_maxrss;
  out.answer = slurp(answer_file);
  return out;
}

class DocxMemory : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return home.path() / name; }
  velora_testing::TempHome home;
};

TEST_F(DocxMemory, OneHugeRunIsReadWithinBoundsAndIsTooBigToEdit) {
  const fs::path file = at("huge-run.docx");
  make_docx(file, 100u << 20, 0);
  ASSERT_LT(fs::file_size(file), 1u << 20);
  const std::string before = slurp(file);

  auto read = in_child(at("read.json"), [&] {
    auto r = dt::read_docx({{"path", file.string()}});
    return r ? r->dump() : "error: " + r.error();
  });
  EXPECT_LT(read.peak_kb, kPeakLimitKb);
  const json answer = json::parse(read.answer, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << read.answer.substr(0, 300);
  // One copy of the text, bounded, with the mark the model reads: the document's own length and
  // where a further call reads on.
  const std::string text = answer["text"];
  EXPECT_LT(text.size(), 200'000u);
  EXPECT_TRUE(text.starts_with("Start abcdefgh")) << text.substr(0, 100);
  EXPECT_TRUE(text.ends_with("\n… [текст обрезан: показаны первые 100000 символов из 104857610; продолжение — "
                             "read_docx с offset 100000]"))
      << text.substr(text.size() - 200);
  EXPECT_EQ(answer["characters"], 104857610);
  ASSERT_EQ(answer["paragraphs"].size(), 2u);
  EXPECT_LT(answer["paragraphs"][0]["text"].get<std::string>().size(), 11'000u);
  EXPECT_TRUE(answer["paragraphs"][0]["text"].get<std::string>().ends_with("[обрезано: показаны первые 10000 символов из 104857606]"));
  EXPECT_EQ(answer["paragraphs"][1]["text"], "End");
  // The end of the text, reached at an offset within the same bounds.
  auto tail = in_child(at("tail.json"), [&] {
    auto r = dt::read_docx({{"path", file.string()}, {"offset", 104857600}});
    return r ? r->dump() : "error: " + r.error();
  });
  EXPECT_LT(tail.peak_kb, kPeakLimitKb);
  const json rest = json::parse(tail.answer, nullptr, false);
  ASSERT_TRUE(rest.is_object()) << tail.answer.substr(0, 300);
  EXPECT_EQ(rest["text"], "cdefgh\nEnd");

  // The editor holds the part several times over: it is refused in so many words, and the file
  // stays as it was.
  auto edit = in_child(at("edit.txt"), [&] {
    auto r = dt::docx_edit({{"path", file.string()},
                            {"operations", json::array({{{"op", "replace"}, {"find", "Start"}, {"replace", "Go"}}})}});
    return r ? std::string("ok") : r.error();
  });
  EXPECT_LT(edit.peak_kb, kPeakLimitKb);
  EXPECT_EQ(edit.answer, fmt::format("Документ {} слишком велик в распакованном виде: часть word/document.xml больше 16 "
                                     "МБ или всё вместе больше 48 МБ",
                                     file.string()));
  EXPECT_EQ(slurp(file), before);
}

TEST_F(DocxMemory, ManyTinyRunsAreReadAndEditedWithinBounds) {
  struct Case {
    std::uint64_t runs;
    bool editable;  // the main part fits the editor's cap
  };
  for (const Case c : {Case{400'000, true}, Case{3'000'000, false}}) {
    const fs::path file = at(fmt::format("runs-{}.docx", c.runs));
    make_docx(file, 0, c.runs);
    auto read = in_child(at("read.json"), [&] {
      auto r = dt::read_docx({{"path", file.string()}});
      return r ? r->dump() : "error: " + r.error();
    });
    EXPECT_LT(read.peak_kb, kPeakLimitKb) << c.runs;
    const json answer = json::parse(read.answer, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << read.answer.substr(0, 300);
    EXPECT_EQ(answer["paragraphs_total"], c.runs + 1);
    EXPECT_EQ(answer["paragraphs"].size(), 400u);
    EXPECT_NE(answer["text"].get<std::string>().find("[текст обрезан: показаны первые 100000 символов из"),
              std::string::npos);

    auto edit = in_child(at("edit.txt"), [&] {
      auto r = dt::docx_edit({{"path", file.string()},
                              {"output", at("edited.docx").string()},
                              {"operations", json::array({{{"op", "replace"}, {"find", "End"}, {"replace", "Fin"}}})}});
      return r ? std::string("ok") : r.error();
    });
    EXPECT_LT(edit.peak_kb, kPeakLimitKb) << c.runs;
    if (c.editable) EXPECT_EQ(edit.answer, "ok");
    else EXPECT_TRUE(edit.answer.find("слишком велик в распакованном виде") != std::string::npos) << edit.answer;
  }
}

}  // namespace
