// Text decoding and document text.

#include "velora_tools/documents.hpp"

#include <zip.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "velora_base/text.hpp"

#include "files/filetools_fixture.hpp"

namespace {

using namespace filetools_test;
namespace documents = velora_tools::documents;

// A ZIP package with the given parts, written with libzip.
void make_zip(const fs::path& path, const std::map<std::string, std::string>& parts) {
  fs::create_directories(path.parent_path());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, bytes] : parts) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(archive), 0);
}

std::string document_xml(std::string_view body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") +
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         std::string(body) + "</w:body></w:document>";
}

TEST(DecodeTextBytes, ChoosesDecodingAndName) {
  struct Case {
    std::string bytes, text, encoding;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF" "abc", "abc", "utf-8"},
      {"\xEF\xBB\xBF", "", "utf-8"},
      {"", "", "utf-8"},
      {"Привет", "Привет", "utf-8"},
      {std::string("\xFF\xFE\x41\x00", 4), "A", "windows-1251"},
      {std::string("\xFE\xFF\x00\x41", 4), "A", "windows-1251"},
      {"\xC0", "А", "windows-1251"},
      {"\xCF\xF0\xE8\xE2\xE5\xF2", "Привет", "windows-1251"},
      // UTF-16LE with an odd byte at the end.
      {std::string("\xFF\xFE\x41\x00\x42", 5), "A\xEF\xBF\xBD", "windows-1251"},
      // A mark in front of bytes that are not UTF-8: the mark goes, the rest is Windows-1251.
      {"\xEF\xBB\xBF\xCF\xF0\xE8", "При", "windows-1251"},
      // A DOS editor's IBM866 reads as such, also where Windows-1251 would give as many letters.
      {"\xE1\xE7\xF1\xE2 \xFC" "17 \xAE\xAF\xAB\xA0\xE7\xA5\xAD", "счёт №17 оплачен", "cp866"},
      {"\xE1\xE7\xF1\xE2 \xFC" "17", "счёт №17", "cp866"},
      // Windows-1251 whose bytes read as as many IBM866 letters: «план» is no «яырэ».
      {"\xEF\xEB\xE0\xED \xE1\xE0\xEB\xE0\xED\xF1", "план баланс", "windows-1251"},
  };
  for (const auto& c : cases) {
    const auto decoded = documents::decode_text_bytes(c.bytes);
    EXPECT_EQ(decoded.text, c.text) << c.text;
    EXPECT_EQ(decoded.encoding, c.encoding) << c.text;
  }
}

// Texts as old programs saved them, each in the three Cyrillic code pages an editor, a DOS program
// or a Unix mail archive of the time wrote: every one reads back as written and is named by its
// code page. KOI8-R maps letters onto letters of Windows-1251 with the case turned, so its capitals
// and its lower-case words are both tried.
TEST(DecodeTextBytes, EachCyrillicCodePageReadsAsWrittenAndIsNamed) {
  const std::string sentence = "Привет! Как дела? Завтра в 10:00 созвонимся по поводу отчёта.";
  const std::string letter =
      "From ivan@lenta.msk.su Mon Mar  3 12:04:11 1997\n"
      "From: Ivan Petrov <ivan@lenta.msk.su>\n"
      "Subject: otchet\n\n"
      "Здравствуйте, Мария Сергеевна!\n\n"
      "Высылаю квартальный отчёт. Цифры сверены с бухгалтерией,\n"
      "расхождений нет. Жду ваших замечаний до пятницы.\n\n"
      "С уважением,\nИван\n";
  const std::string capitals = "ПРИКАЗ О ПРЕМИРОВАНИИ СОТРУДНИКОВ ОТДЕЛА ПРОДАЖ ЗА ТРЕТИЙ КВАРТАЛ";
  struct Page {
    const char* iconv_name;
    std::string name;
  };
  const Page pages[] = {{"KOI8-R", "koi8-r"}, {"CP1251", "windows-1251"}, {"CP866", "cp866"}};
  for (const std::string& text : {sentence, letter, capitals, std::string("Привет"), std::string("привет"),
                                  std::string("ПРИВЕТ")}) {
    for (const auto& page : pages) {
      const std::string bytes = velora_testing::in_code_page(text, page.iconv_name);
      ASSERT_FALSE(bytes.empty()) << page.name;
      const auto decoded = documents::decode_text_bytes(bytes);
      EXPECT_EQ(decoded.text, text) << page.name;
      EXPECT_EQ(decoded.encoding, page.name) << text;
    }
  }
  // Every code page the decoder weighs decodes as the converter reads it.
  for (const auto& page : documents::kCyrillicCodePages) {
    const char* iconv_name = page.codec == documents::Codec::koi8r        ? "KOI8-R"
                             : page.codec == documents::Codec::windows1251 ? "CP1251"
                                                                           : "CP866";
    EXPECT_EQ(documents::decode_as(velora_testing::in_code_page(letter, iconv_name), page.codec), letter) << page.name;
  }
}

TEST(Codecs, CodePagesBothWays) {
  // "Отчёт" in IBM866 and in Windows-1251.
  EXPECT_EQ(documents::decode_as("\x8E\xE2\xE7\xF1\xE2", documents::Codec::ibm866), "Отчёт");
  EXPECT_EQ(documents::decode_as("\xCE\xF2\xF7\xB8\xF2", documents::Codec::windows1251), "Отчёт");
  EXPECT_EQ(documents::encode_windows_1251("Отчёт €"), "\xCE\xF2\xF7\xB8\xF2 \x88");
  EXPECT_EQ(documents::encode_windows_1251("漢"), "&#28450;");
  EXPECT_EQ(documents::decode_with_bom("\xEF\xBB\xBF\xD0\x96", documents::Codec::ibm866), "Ж");
  EXPECT_EQ(documents::decode_with_bom(std::string("\xFE\xFF\x04\x16", 4), documents::Codec::windows1251), "Ж");
  EXPECT_EQ(documents::count_cyrillic("Отчёт.txt"), 5u);
  // A lone surrogate is malformed.
  EXPECT_EQ(documents::decode_as(std::string("\x00\xD8\x41\x00", 4), documents::Codec::utf16le), "\xEF\xBF\xBD" "A");
}

class DocumentText : public FileToolsTest {};

TEST_F(DocumentText, KindsComeFromTheExtension) {
  make("notes.TXT", "Счёт");
  EXPECT_EQ(documents::extract_text(at("notes.TXT")).value(), std::optional<std::string>("Счёт"));
  for (const char* name : {"archive.tar.gz", "Makefile", ".bashrc", "table.xlsb", "old.doc"}) {
    make(name, "text");
    auto r = documents::extract_text(at(name));
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_FALSE(r->has_value()) << name;
  }
  // An extension outside the table is answered without touching the file.
  EXPECT_FALSE(documents::extract_text(at("missing.png")).value().has_value());
  EXPECT_FALSE(documents::extract_text(at("missing.txt")).has_value());
}

TEST_F(DocumentText, PlainTextCap) {
  const std::string exact(documents::kPlainTextCap, 'a');
  make("exact.log", exact);
  make("big.log", exact + "b");
  EXPECT_EQ(documents::extract_text(at("exact.log")).value()->size(), exact.size());
  auto big = documents::extract_text(at("big.log"));
  ASSERT_TRUE(big.has_value());
  EXPECT_FALSE(big->has_value());
}

TEST_F(DocumentText, WordParagraphsEntitiesAndFailures) {
  make_zip(at("a.docx"), {{"word/document.xml",
                           document_xml("<w:p><w:r><w:t>Привет</w:t></w:r></w:p><w:p/><w:p><w:r><w:t>мир &amp; "
                                        "&#1046;</w:t></w:r></w:p>")}});
  auto text = documents::docx_text(at("a.docx"));
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "Привет\nмир & Ж\n");

  // The text as Word shows it (read_docx's): a text box once, after the paragraph it stands in, whose
  // own text goes on after it; a field's result and not its code; no deleted text; nothing outside
  // a text element.
  make_zip(at("b.docx"),
           {{"word/document.xml",
             document_xml("<w:p><w:r><w:t xml:space=\"preserve\">Поставщик: </w:t></w:r><w:r><mc:AlternateContent>"
                          "<mc:Choice Requires=\"wps\"><w:drawing><wps:txbx><w:txbxContent><w:p><w:r><w:t>р/с 4070</w:t>"
                          "</w:r></w:p></w:txbxContent></wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict><v:textbox>"
                          "<w:txbxContent><w:p><w:r><w:t>р/с 4070</w:t></w:r></w:p></w:txbxContent></v:textbox></w:pict>"
                          "</mc:Fallback></mc:AlternateContent></w:r><w:r><w:t>ООО</w:t></w:r></w:p>"
                          "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> MERGEFIELD Долг </w:instrText>"
                          "</w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>5000</w:t></w:r><w:r>"
                          "<w:fldChar w:fldCharType=\"end\"/></w:r><w:del><w:r><w:delText>старое</w:delText></w:r></w:del>"
                          "</w:p><w:p>x</w:p>")}});
  EXPECT_EQ(documents::docx_text(at("b.docx")).value(), "Поставщик: ООО\nр/с 4070\n5000\n\n");

  make_zip(at("nbsp.docx"), {{"word/document.xml", document_xml("<w:p>a&nbsp;b</w:p>")}});
  EXPECT_FALSE(documents::docx_text(at("nbsp.docx")).has_value());
  make_zip(at("nobody.docx"), {{"word/other.xml", "<x/>"}});
  EXPECT_FALSE(documents::docx_text(at("nobody.docx")).has_value());
  make("plain.docx", "not a zip at all");
  auto bad = documents::docx_text(at("plain.docx"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().empty());
  auto missing = documents::docx_text(at("none.docx"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
}

TEST_F(DocumentText, WorkbookRowsAndSheets) {
  const std::string rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
      R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet2.xml"/>)"
      R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
      R"(</Relationships>)";
  const std::string workbook =
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
      R"(<sheet name="Люди" sheetId="1" r:id="rId1"/><sheet name="Пусто" sheetId="2" r:id="rId2"/></sheets></workbook>)";
  const std::string shared =
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>Имя</t></si><si><t>Город</t></si>)"
      R"(<si><r><t>Ив</t></r><r><t>ан</t></r></si><si><t>Тверь</t></si></sst>)";
  const std::string sheet1 =
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
      R"(<row r="3"><c r="A3" t="s"><v>2</v></c><c r="B3" t="s"><v>3</v></c><c r="C3"><v>42.5</v></c></row>)"
      R"(</sheetData></worksheet>)";
  const std::string sheet2 =
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData/></worksheet>)";
  make_zip(at("book.xlsx"), {{"xl/workbook.xml", workbook},
                             {"xl/_rels/workbook.xml.rels", rels},
                             {"xl/sharedStrings.xml", shared},
                             {"xl/worksheets/sheet1.xml", sheet1},
                             {"xl/worksheets/sheet2.xml", sheet2}});
  auto text = documents::extract_text(at("book.xlsx"));
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->value(), "Имя Город \n\nИван Тверь 42.5 \n");

  make_zip(at("sheet.ods"),
           {{"content.xml",
             R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>)"
             R"(<table:table table:name="A"><table:table-row><table:table-cell><text:p>Счёт</text:p></table:table-cell><table:table-cell table:number-columns-repeated="2"/><table:table-cell><text:p>17</text:p></table:table-cell></table:table-row>)"
             R"(<table:table-row table:number-rows-repeated="1048570"><table:table-cell/></table:table-row></table:table>)"
             R"(</office:spreadsheet></office:body></office:document-content>)"}});
  auto ods = documents::extract_text(at("sheet.ods"));
  ASSERT_TRUE(ods.has_value()) << ods.error();
  EXPECT_EQ(ods->value(), "Счёт 17 \n");

  make("broken.xlsx", "PK but not really");
  EXPECT_FALSE(documents::extract_text(at("broken.xlsx")).has_value());
}

TEST_F(DocumentText, BrokenPdfIsAFailureNotACrash) {
  make("broken.pdf", "%PDF-1.4\nthis is not a real pdf");
  auto r = documents::extract_text(at("broken.pdf"));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
}

}  // namespace

namespace code_page_needle_test {

namespace documents = velora_tools::documents;

bool found_after_decoding(std::string_view bytes, std::string_view lowered) {
  return velora_base::text::lower(documents::decode_text_bytes(bytes).text).find(lowered) != std::string::npos;
}

// The byte test never rules out a file whose decoded text holds the word, in any letter case and
// any of the code pages the decoder weighs, across the blocks it folds; it rules out the files that
// do not.
TEST(CodePageNeedle, RulesOutOnlyWhatTheDecodedTextCannotHold) {
  const std::string word = "счёт";
  const documents::CodePageNeedle needle(word);
  const auto in = [](std::string_view utf8, documents::Codec codec) {
    // Back to the code page's bytes through its table: every letter here is one byte there (KOI8-R
    // has no «№», which it writes as "N").
    std::string out;
    std::map<std::string, char> reverse;
    for (int b = 0x80; b < 256; ++b) reverse[documents::decode_as(std::string(1, static_cast<char>(b)), codec)] = static_cast<char>(b);
    for (std::size_t i = 0; i < utf8.size();) {
      char32_t cp = 0;
      const std::size_t n = velora_base::text::decode_utf8(utf8, i, cp);
      const std::string letter(utf8.substr(i, n));
      const auto byte = reverse.find(letter);
      out += n == 1 ? letter[0] : byte != reverse.end() ? byte->second : 'N';
      i += n;
    }
    return out;
  };
  const std::string filler(20'000 - 7, 'x');
  struct Case {
    std::string text;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"Оплачен СЧЁТ № 17 от 03.03.2024 - ждём акт.", true},
      {"Оплачен Счёт № 17", true},
      {"Оплачен счет № 17 - без буквы ё", false},
      {"Договор поставки без слова.", false},
      {filler.substr(0, 16'384 - 2) + "сЧёТ" + filler, true},  // across two folded blocks
      {"с ч ё т", false},
  };
  for (const auto& page : documents::kCyrillicCodePages) {
    const auto codec = page.codec;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(page.name) + " " + c.text.substr(0, 40));
      const std::string bytes = in(c.text, codec);
      ASSERT_FALSE(documents::is_valid_utf8(bytes));
      EXPECT_EQ(found_after_decoding(bytes, word), c.holds);
      EXPECT_EQ(needle.may_hold(bytes), c.holds);
    }
  }
  // An ASCII word in an old code page's text, in capitals; a word no code page can write.
  const std::string latin = in("Контрагент ZANZIBAR ООО", documents::Codec::windows1251);
  EXPECT_TRUE(documents::CodePageNeedle("zanzibar").may_hold(latin));
  EXPECT_FALSE(documents::CodePageNeedle("日本").may_hold(latin));
  // Marks and UTF-8 are never ruled on.
  EXPECT_TRUE(needle.may_hold("\xFF\xFE" "A\x00"));
  EXPECT_TRUE(needle.may_hold("\xEF\xBB\xBF" "\xC0"));

  // Strings of letters from the code pages' spellings of the word and their neighbours, the word
  // itself in some of them in any of the code pages and any letter case: whenever the decoded text holds
  // the word, the bytes may.
  const std::string alphabet = in("сСчЧёЁтТеx ", documents::Codec::windows1251) + in("сСчЧёЁтТе", documents::Codec::ibm866) +
                               in("сСчЧёЁтТе", documents::Codec::koi8r);
  const std::string upper = "СЧЁТ";
  std::uint32_t seed = 12345;
  const auto next = [&](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  std::size_t held = 0;
  for (int round = 0; round < 6'000; ++round) {
    std::string bytes;
    for (std::uint32_t k = next(6); k > 0; --k) bytes += alphabet[next(static_cast<std::uint32_t>(alphabet.size()))];
    if (next(2)) {
      std::string spelled;
      for (std::size_t l = 0; l < 4; ++l) {
        const std::string_view from = next(2) ? std::string_view(word) : std::string_view(upper);
        spelled += std::string(from.substr(l * 2, 2));
      }
      bytes += in(spelled, documents::kCyrillicCodePages[next(static_cast<std::uint32_t>(documents::kCyrillicCodePages.size()))].codec);
    }
    for (std::uint32_t k = next(6); k > 0; --k) bytes += alphabet[next(static_cast<std::uint32_t>(alphabet.size()))];
    if (documents::is_valid_utf8(bytes) || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) continue;
    if (!found_after_decoding(bytes, word)) continue;
    ++held;
    ASSERT_TRUE(needle.may_hold(bytes)) << bytes;
  }
  EXPECT_GT(held, 600u);
}

}  // namespace code_page_needle_test
