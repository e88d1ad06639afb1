// The page-spec language shared by read_pdf, pdf_pages and the OCR of scans.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velora_tools/pdf.hpp"

namespace {

using velora_tools::pdf_tools::format_page_spec;
using velora_tools::pdf_tools::PageList;
using velora_tools::pdf_tools::parse_page_spec;
using velora_tools::pdf_tools::selected_pages;
using json = nlohmann::json;

TEST(PageSpec, ChoicesInTheOrderFirstNamed) {
  struct Case {
    const char* spec;
    std::uint32_t count;
    PageList pages;
  };
  const Case cases[] = {
      {"1-3,5", 10, {1, 2, 3, 5}},
      {"7,1-3,2", 10, {7, 1, 2, 3}},
      {"3,1-2", 3, {3, 1, 2}},
      {"1,1,1", 3, {1}},
      {" 2 - 4 , ,6", 10, {2, 3, 4, 6}},
      {"-3", 10, {1, 2, 3}},
      {"8-", 10, {8, 9, 10}},
      {"-", 3, {1, 2, 3}},
      {"8-20", 10, {8, 9, 10}},  // a range past the end is cut there
      {"+2,+3-+4", 10, {2, 3, 4}},
      {"\xC2\xA0" "5\xE2\x80\x83", 10, {5}},  // Unicode spaces around a piece
      {"10", 10, {10}},
  };
  for (const auto& c : cases) {
    auto r = parse_page_spec(c.spec, c.count);
    ASSERT_TRUE(r.has_value()) << c.spec << ": " << r.error();
    EXPECT_EQ(*r, c.pages) << c.spec;
  }
}

TEST(PageSpec, RefusalsNameThePiece) {
  struct Case {
    const char* spec;
    std::uint32_t count;
    const char* error;
  };
  const Case cases[] = {
      {"0", 10, "Страницы «0»: номера начинаются с 1, начало не больше конца"},
      {"5-3", 10, "Страницы «5-3»: номера начинаются с 1, начало не больше конца"},
      {"0-2", 10, "Страницы «0-2»: номера начинаются с 1, начало не больше конца"},
      {"12", 10, "Страницы «12»: в документе всего 10"},
      {"11-12", 10, "Страницы «11-12»: в документе всего 10"},
      {"1–3", 10, "Страницы «1–3» не распознаны: нужен вид 1-3,7"},  // en dash
      {"a-3", 10, "Страницы «a-3» не распознаны"},
      {"1-+", 10, "Страницы «1-+» не распознаны"},
      {"1--2", 10, "Страницы «1--2» не распознаны"},
      {"first", 10, "Страницы «first» не распознаны: нужен вид 1-3,7"},
      {"99999999999", 10, "Страницы «99999999999» не распознаны: нужен вид 1-3,7"},
      {" , ,", 10, "Не выбрано ни одной страницы"},
      {"", 10, "Не выбрано ни одной страницы"},
      {"1", 0, "Страницы «1»: в документе всего 0"},
  };
  for (const auto& c : cases) {
    auto r = parse_page_spec(c.spec, c.count);
    ASSERT_FALSE(r.has_value()) << c.spec;
    EXPECT_EQ(r.error(), c.error) << c.spec;
  }
}

TEST(PageSpec, FormatWritesRisingRuns) {
  EXPECT_EQ(format_page_spec({1, 2, 3, 7}), "1-3,7");
  EXPECT_EQ(format_page_spec({3, 2, 1}), "3,2,1");
  EXPECT_EQ(format_page_spec({}), "");
  EXPECT_EQ(format_page_spec({5}), "5");
  EXPECT_EQ(format_page_spec({1, 2, 4, 5, 9}), "1-2,4-5,9");
  EXPECT_EQ(format_page_spec({4294967295u, 1}), "4294967295,1");
  // Formatting and parsing agree.
  EXPECT_EQ(parse_page_spec(format_page_spec({2, 3, 4, 8, 1}), 10).value(), (PageList{2, 3, 4, 8, 1}));
}

TEST(PageSpec, SelectedPagesReadsOnlyANonBlankString) {
  EXPECT_EQ(selected_pages(json::object(), 3).value(), (PageList{1, 2, 3}));
  EXPECT_EQ(selected_pages(json{{"pages", "  "}}, 3).value(), (PageList{1, 2, 3}));
  EXPECT_EQ(selected_pages(json{{"pages", 2}}, 3).value(), (PageList{1, 2, 3}));
  EXPECT_EQ(selected_pages(json{{"pages", "3"}}, 3).value(), (PageList{3}));
  EXPECT_EQ(selected_pages(json::object(), 0).value(), PageList{});
  // A document without pages accepts "1" (and reads nothing).
  EXPECT_EQ(selected_pages(json{{"pages", "1"}}, 0).value(), (PageList{1}));
  EXPECT_EQ(selected_pages(json{{"pages", "4"}}, 3).error(), "Страницы «4»: в документе всего 3");
}

}  // namespace
