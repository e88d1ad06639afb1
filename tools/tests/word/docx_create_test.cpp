// create_docx from paragraphs, blocks and Markdown sources, and the block writers.

#include "word/word_fixture.hpp"

namespace {

using namespace word_test;

using velora_testing::slurp;
using velora_testing::spit;

TEST(DocxMarkdown, LineRules) {
  const auto blocks = dt::markdown_blocks(
      "# Один\n#### Четыре\n#слитно\n####### семь\n#\n\n"
      "строка один\nстрока два\r\nстрока три\n\n"
      "**Весь жирный**\n\n**a** и **b**\n\n"
      "- раз\n* два\n+ три\n  продолжение\n1. первый\n2) второй\n1234. не пункт\n1.нет\n\n"
      "| A | `B` |\n|---|:-:|\n| 1 | 2 |\n| 3 | 4 |\nтекст\n|x|y|\n");
  const json expected = json::parse(R"([
    {"type":"heading","level":1,"text":"Один"},
    {"type":"heading","level":3,"text":"Четыре"},
    {"type":"paragraph","text":"#слитно ####### семь #","bold":false},
    {"type":"paragraph","text":"строка один строка два строка три","bold":false},
    {"type":"paragraph","text":"Весь жирный","bold":true},
    {"type":"paragraph","text":"a и b","bold":false},
    {"type":"bullets","items":["раз","два","три продолжение"]},
    {"type":"numbered","items":["первый","второй"]},
    {"type":"paragraph","text":"1234. не пункт 1.нет","bold":false},
    {"type":"table","rows":[["A","B"],["1","2"],["3","4"]],"header":true},
    {"type":"paragraph","text":"текст","bold":false},
    {"type":"table","rows":[["x","y"]],"header":false}])");
  EXPECT_EQ(blocks, expected) << blocks.dump(1);
}

TEST(DocxWriters, BlocksAndTheirErrors) {
  auto xml = dt::blocks_xml(json::parse(R"([
      {"type":"heading","level":0,"text":"a"},{"type":"heading","level":7,"text":"b"},{"type":"heading","level":"2","text":"c"},
      {"type":"numbered","items":["x","y","z"]},"plain",
      {"type":"table","rows":[["1"],["1","2","3"],["1","2"]]}])"));
  ASSERT_TRUE(xml) << xml.error();
  EXPECT_NE(xml->find("<w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t xml:space=\"preserve\">a<"), std::string::npos);
  EXPECT_NE(xml->find("<w:pStyle w:val=\"Heading3\"/></w:pPr><w:r><w:t xml:space=\"preserve\">b<"), std::string::npos);
  EXPECT_NE(xml->find("<w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t xml:space=\"preserve\">c<"), std::string::npos);
  EXPECT_NE(xml->find(">3.\tz<"), std::string::npos);
  EXPECT_NE(xml->find("<w:p><w:r><w:t xml:space=\"preserve\"></w:t></w:r></w:p>"), std::string::npos);
  auto body = dt::parse_blocks(document(*xml));
  ASSERT_TRUE(body);
  // Two tables in a row stay two: an empty paragraph keeps them apart.
  auto two = dt::blocks_xml(json::parse(R"([{"type":"table","rows":[["a"]]},{"type":"table","rows":[["b"]]}])"));
  ASSERT_TRUE(two);
  EXPECT_NE(two->find("</w:tbl><w:p/><w:tbl>"), std::string::npos) << *two;
  const auto& table = std::get<dt::Table>(body->blocks.back());
  EXPECT_EQ(table.rows, (std::vector<std::vector<std::string>>{{"1", "", ""}, {"1", "2", "3"}, {"1", "2", ""}}));

  struct Case {
    std::string blocks;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {R"([{"type":"paragraph"},{"type":"bullets"}])", "Блок 2: списку нужен массив items"},
           {R"([{"type":"Table"}])", "Блок 1: тип «Table» неизвестен: heading, paragraph, bullets, numbered, table"},
           {R"([{"type":"table","rows":[]}])", "Нужен массив rows (строки таблицы как массивы ячеек)"},
           {R"([{"type":"table","rows":[1]}])", "Каждая строка таблицы — массив ячеек"}}) {
    auto r = dt::blocks_xml(json::parse(c.blocks));
    ASSERT_FALSE(r) << c.blocks;
    EXPECT_EQ(r.error(), c.error);
  }
}

class DocxCreateTest : public WordTest {};

TEST_F(DocxCreateTest, WritesReadsBackAndBacksUpWhatItReplaces) {
  const fs::path path = at("out/new.docx");
  auto first = dt::create_docx({{"path", path.string()}, {"title", "Отчёт"},
                                {"paragraphs", json::array({"два\nабзаца", 42, " A & <B> \"c\" "})},
                                {"blocks", json::parse(R"([{"type":"heading","level":2,"text":"Раздел"}])")}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->backup_id);
  EXPECT_EQ(first->path, path.string());
  auto zip = velora_tools::zip::Package::open(path);
  ASSERT_TRUE(zip);
  std::vector<std::string> names;
  const auto entries = zip->entries();
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
                                             "word/styles.xml", "word/document.xml"}));
  auto read = dt::read_docx({{"path", path.string()}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["text"], "Отчёт\nдва\nабзаца\n42\n A & <B> \"c\" \nРаздел");
  EXPECT_EQ((*read)["headings"], json::parse(R"([{"level":0,"text":"Отчёт"},{"level":2,"text":"Раздел"}])"));
  EXPECT_EQ((*read)["paragraphs"][5]["style"], "heading 2");

  const std::string old = slurp(path);
  spit(at("doc.md"), "# Заголовок\n\nТекст **жирный**\n");
  auto second = dt::create_docx({{"path", path.string()}, {"source", at("doc.md").string()}, {"blocks", 5}});
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(second->backup_id);
  bool kept = false;
  for (auto it = fs::recursive_directory_iterator(home.data_root() / "backups"); it != fs::recursive_directory_iterator(); ++it)
    kept = kept || (it->is_regular_file() && slurp(it->path()) == old);
  EXPECT_TRUE(kept);
  auto reread = dt::read_docx({{"path", path.string()}});
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)["text"], "Заголовок\nТекст жирный");
}

TEST_F(DocxCreateTest, RefusalsWriteNothing) {
  spit(at("empty.md"), "\n  \n|---|\n");
  spit(at("latin1.md"), "caf\xe9\n");
  spit(at("big.md"), std::string(2'097'153, 'a'));
  const std::string p = at("x.docx").string();
  struct Case {
    json args;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{{"path", p}, {"title", "только"}}, "Нужен массив paragraphs, blocks или source — путь к .md"},
           {{{"path", p}, {"source", at("no.md").string()}},
            "source: файла " + at("no.md").string() + " нет — сначала запиши текст write_file"},
           {{{"path", p}, {"source", at("empty.md").string()}}, "source: файл " + at("empty.md").string() + " пустой"},
           {{{"path", p}, {"source", at("latin1.md").string()}}, "source: " + at("latin1.md").string() + " — не текстовый файл в UTF-8"},
           {{{"path", p}, {"source", at("big.md").string()}},
            "source: файл " + at("big.md").string() + " больше 2 МБ — раздели документ на части"},
           {{{"path", p}, {"blocks", json::parse(R"([{"type":"list"}])")}},
            "Блок 1: тип «list» неизвестен: heading, paragraph, bullets, numbered, table"}}) {
    auto r = dt::create_docx(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(p));
  auto empty = dt::create_docx({{"path", p}, {"blocks", json::array()}});
  ASSERT_TRUE(empty) << empty.error();
  auto read = dt::read_docx({{"path", p}});
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["paragraphs_total"], 0);
}

}  // namespace
