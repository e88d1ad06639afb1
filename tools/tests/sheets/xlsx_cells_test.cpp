// Cell values, Russian number reading, column letters and references.

#include <gtest/gtest.h>

#include <cstdlib>

#include <cmath>

#include "velora_ru_office/money.hpp"
#include "velora_tools/xlsx_tools.hpp"

using namespace velora_tools::xlsx_tools;
namespace sheets = velora_tools::sheets;

TEST(ParseNumberRu, ReadsRussianAndEnglishForms) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"1 234,56", 1234.56},
      {"1\u00a0234,56 ₽", 1234.56},
      {"1\u202f234\u202f567,89 ₽", 1234567.89},
      {"−1 234,5", -1234.5},
      {"12,5%", 12.5},
      {"100 руб.", 100},
      {"100р.", 100},
      {"+7", 7},
      {",5", 0.5},
      {"5.", 5},
      {"1,234", 1.234},
      {"1.234", 1.234},
      {"1,234,567", 1234567},
      {"-1.234.567", -1234567},
      {"1.234.567,89", 1234567.89},
      {"1,234,567.89", 1234567.89},
      {"$1,234.56", 1234.56},
      {"€ 10", 10},
      {"  42  ", 42},
  };
  for (const auto& c : cases) {
    auto v = parse_number_ru(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_DOUBLE_EQ(*v, c.value) << c.text;
  }
}

TEST(ParseNumberRu, RefusesWhatIsNoNumber) {
  for (const char* text : {"", "   ", "-", "₽", "1e5", "(1 234)", "(100)", "1'000", "5 руб. 50 коп.",
                           "100р", "1,23,4", "1.2.3", "inf", "NaN", "ИНН 7707083893", "12-34", "--5"}) {
    EXPECT_FALSE(parse_number_ru(text).has_value()) << text;
  }
}

// Every sign the money parser takes for a minus is one here too (Word's AutoFormat writes «–» for a
// spaced hyphen, and documents converted to CSV carry it), beside the hyphen-minus and «−»; an em
// dash, which in Russian text is punctuation, stays no number.
TEST(ParseNumberRu, EveryMinusSignTheMoneyParserReads) {
  const char* signs[] = {"-", "\u2212", "\u2013", "\u2012", "\uFE63", "\uFF0D", "\u2010", "\u2011", "\u207B", "\u208B",
                         "\u2796", "\u02D7"};
  for (const char* sign : signs) {
    for (const auto& [amount, value] : {std::pair{"5", -5.0}, {"1 234,50", -1234.5}, {" 100 000 руб.", -100000.0},
                                        {"1\u00a0234,56 ₽", -1234.56}}) {
      const std::string text = std::string(sign) + amount;
      EXPECT_EQ(parse_number_ru(text), value) << text;
    }
  }
  for (const char* text : {"\u20145", "\u2015 5", "1\u20132"}) EXPECT_FALSE(parse_number_ru(text).has_value()) << text;
}

// A minus after the number, as bank and accounting exports print negatives («1 234,56-», «1 234,56 -»),
// reads as the money parser of vat_calc reads it; one after anything else than the digits and
// blanks, or a sign on both sides, stays no number. A leading minus reads as before.
TEST(ParseNumberRu, ATrailingMinusReadsAsTheMoneyParserReadsIt) {
  const std::pair<const char*, double> read[] = {
      {"1 234,56-", -1234.56}, {"1 234,56 -", -1234.56}, {"1\u00a0234,56\u00a0-", -1234.56}, {"100-", -100},
      {"5\u2013", -5}, {"250,50\u2212", -250.5}, {"1 234,56- руб.", -1234.56},
      {"-1 234,56", -1234.56}, {"1 234,56", 1234.56}};
  for (const auto& [text, value] : read) {
    EXPECT_EQ(parse_number_ru(text), value) << text;
    const auto kopecks = velora_ru_office::parse_money_text(text);
    ASSERT_TRUE(kopecks) << text;
    EXPECT_EQ(static_cast<double>(*kopecks) / 100, value) << text;
  }
  for (const char* text : {"5 руб.-", "5.-", "12 000,00 ₽ -", "-5-", "+5-", "- 5 -", "5-3", "(5)-"}) EXPECT_FALSE(parse_number_ru(text).has_value()) << text;
}

// A currency's letter code written apart before or after the number names its currency as «₽» and
// «руб.» do; letters that are no such code, or a code run into a word, stay no number.
TEST(ParseNumberRu, CurrencyCodesBesideTheNumber) {
  const std::pair<const char*, double> read[] = {
      {"1 234,56 RUB", 1234.56}, {"1\u00a0234,56\u00a0RUR", 1234.56}, {"100RUB", 100}, {"-5 000,00 RUB", -5000},
      {"USD 1,234.56", 1234.56}, {"10 eur", 10}, {"7 CNY", 7}, {"3 KZT", 3}, {"2,5 BYN", 2.5}, {"100 руб.", 100},
      {"100 ₽", 100}};
  for (const auto& [text, value] : read) EXPECT_EQ(parse_number_ru(text), value) << text;
  for (const char* text : {"100 GBP", "100 RUBL", "100 ABCRUB", "RUB", "100 RUB RUB", "100 РУБ", "5 тыс. руб."})
    EXPECT_FALSE(parse_number_ru(text).has_value()) << text;
}

// A code page without the rouble sign writes "?" in its place: one "?" after the number's last digit
// is the sign; anywhere else, or with the number wrong, it is no number. parse_number_ru itself
// still refuses it.
TEST(ParseNumberRu, AQuestionMarkAfterTheNumberIsALostSign) {
  const std::pair<const char*, double> lost[] = {
      {"1\u00a0234,56\u00a0?", 1234.56}, {"1 234,56 ?", 1234.56}, {"500,00?", 500}, {"-250,50 ?", -250.5},
      {" 7 ? ", 7},
  };
  for (const auto& [text, value] : lost) {
    EXPECT_EQ(parse_number_lost_sign(text), value) << text;
    EXPECT_FALSE(parse_number_ru(text).has_value()) << text;
  }
  for (const char* text : {"?", "? 100", "100??", "1?00", "сто ?", "100 р.?", "1,23,4 ?", "12-34 ?", "100", "5%?"})
    EXPECT_FALSE(parse_number_lost_sign(text).has_value()) << text;
}

TEST(CellForms, NumbersDisplayAndJson) {
  EXPECT_EQ(Cell::number(3.0).display(), "3");
  EXPECT_EQ(Cell::number(-0.0).display(), "0");
  EXPECT_EQ(Cell::number(2.5).display(), "2.5");
  EXPECT_EQ(Cell::number(0.1 + 0.2).display(), "0.3");
  EXPECT_EQ(Cell::number(1e16).display(), "10000000000000000");
  EXPECT_EQ(Cell::number(0.0000001).display(), "0");
  EXPECT_EQ(Cell::number(-0.0000001).display(), "0");
  EXPECT_EQ(Cell::number(1234567.891234567).display(), "1234567.891235");
  EXPECT_EQ(Cell::number(3.0).to_json().dump(), "3");
  EXPECT_TRUE(Cell::number(3.0).to_json().is_number_integer());
  EXPECT_EQ(Cell::number(2.5).to_json().dump(), "2.5");
  EXPECT_TRUE(Cell::number(NAN).to_json().is_null());
  EXPECT_EQ(Cell::boolean(true).display(), "TRUE");
  EXPECT_EQ(Cell::error("Div0").display(), "#Div0");
  EXPECT_EQ(Cell::error("Div0").to_json(), "#Div0");
  EXPECT_TRUE(Cell().to_json().is_null());
}

TEST(CellForms, TheLargestFiniteNumbersKeepTheirValue) {
  // Scaling for the rounding overflowed to infinity from about 1.8e302 up: finite values read as empty.
  for (const double x : {1.7976931348623157e308, -1e308, 1.5e307, 1e303, -4.5e15 - 0.5, 9.5e15}) {
    const nlohmann::json j = Cell::number(x).to_json();
    ASSERT_TRUE(j.is_number()) << x;
    EXPECT_EQ(j.get<double>(), x);
    const std::string shown = Cell::number(x).display();
    ASSERT_FALSE(shown.empty()) << x;
    EXPECT_EQ(std::strtod(shown.c_str(), nullptr), x) << shown;
    EXPECT_EQ(shown.find_first_of("eE"), std::string::npos) << shown;
  }
  EXPECT_EQ(Cell::number(1e300).display().size(), 301u);
}

TEST(CellForms, FromReaderValues) {
  EXPECT_EQ(Cell::from_data(sheets::Data(std::string("   "))), Cell());
  EXPECT_EQ(Cell::from_data(sheets::Data(std::string(" x "))), Cell::text(" x "));
  EXPECT_EQ(Cell::from_data(sheets::Data(std::int64_t{7})), Cell::number(7));
  EXPECT_EQ(Cell::from_data(sheets::Data(sheets::IsoDateTime{"2024-03-05T10:15:00"})).display(), "2024-03-05T10:15:00");
  EXPECT_EQ(Cell::from_data(sheets::Data(sheets::IsoDateTime{"2024-03-05"})).display(), "2024-03-05");
  EXPECT_EQ(Cell::from_data(sheets::Data(sheets::IsoDateTime{"2024-03-05T10:15:00.5"})),
            Cell::text("2024-03-05T10:15:00.5"));
  EXPECT_EQ(Cell::from_data(sheets::Data(sheets::IsoDateTime{"05.03.2024"})), Cell::text("05.03.2024"));
  EXPECT_EQ(Cell::from_data(sheets::Data(sheets::IsoDuration{"PT1H"})), Cell::text("PT1H"));
  EXPECT_EQ(Cell::from_data(sheets::Data(sheets::ErrorKind::Div0)).to_json(), "#Div0");
  // Serial days in both date systems; the phantom 29 February 1900 has no date.
  EXPECT_EQ(Cell::from_data(sheets::Data(sheets::SerialDateTime{45356, false})).display(), "2024-03-05");
  EXPECT_EQ(Cell::from_data(sheets::Data(sheets::SerialDateTime{45356.6041666667, false})).display(),
            "2024-03-05T14:30:00");
  EXPECT_EQ(Cell::from_data(sheets::Data(sheets::SerialDateTime{1, false})).display(), "1900-01-01");
  EXPECT_EQ(Cell::from_data(sheets::Data(sheets::SerialDateTime{61, false})).display(), "1900-03-01");
  EXPECT_EQ(Cell::from_data(sheets::Data(sheets::SerialDateTime{60, false})), Cell::number(60));
  EXPECT_EQ(Cell::from_data(sheets::Data(sheets::SerialDateTime{0, true})).display(), "1904-01-01");
  // Half a second after midnight still shows as the date alone.
  sheets::CellDateTime half{2024, 3, 5, 0, 500'000'000};
  EXPECT_EQ(Cell::date_time(half).display(), "2024-03-05");
  EXPECT_EQ(Cell::from_text(" \t"), Cell());
  EXPECT_EQ(Cell::from_text("0012"), Cell::text("0012"));
}

TEST(CellForms, ValueDisplay) {
  EXPECT_EQ(value_display(nullptr), "");
  EXPECT_EQ(value_display("Имя"), "Имя");
  EXPECT_EQ(value_display(true), "true");
  EXPECT_EQ(value_display(12.5), "12.5");
  EXPECT_EQ(value_display(nlohmann::json::parse("[1,2]")), "[1,2]");
}

TEST(ColumnsAndReferences, LettersNumbersAndCells) {
  EXPECT_EQ(column_letter(0), "A");
  EXPECT_EQ(column_letter(25), "Z");
  EXPECT_EQ(column_letter(26), "AA");
  EXPECT_EQ(column_letter(701), "ZZ");
  EXPECT_EQ(column_letter(702), "AAA");
  EXPECT_EQ(column_letter(16383), "XFD");
  EXPECT_EQ(letter_index("zzz"), 18277u);
  EXPECT_FALSE(letter_index("AAAA").has_value());
  EXPECT_EQ(column_number("xfd"), 16384u);
  EXPECT_EQ(column_number(" B "), 2u);
  EXPECT_EQ(column_number("XFE").error(), "Колонка «XFE» за пределами листа Excel: последняя — XFD");
  EXPECT_EQ(column_number("А").error(), "Колонка «А» не распознана: буква написана кириллицей — нужна латинская (A, B, C…)");
  for (const char* bad : {"A1", "AAAA"})
    EXPECT_EQ(column_number(bad).error(),
              std::string("Колонка «") + bad +
                  "» не распознана: нужна латинская буква колонки (A…XFD, A — первая) или диапазон вида A:C");
  EXPECT_EQ(parse_cell_ref("$b$7"), std::make_pair(7u, 2u));
  EXPECT_EQ(parse_cell_ref(" A01 "), std::make_pair(1u, 1u));
  EXPECT_EQ(parse_cell_ref("XFE1"), std::make_pair(1u, 16385u));
  for (const char* bad : {"A0", "AAAA1", "A1B", "7", "A-1", "A4294967296", ""})
    EXPECT_FALSE(parse_cell_ref(bad).has_value()) << bad;
  EXPECT_EQ(cell_text(7, 3), "C7");
  EXPECT_EQ(cell_text(1, 28), "AB1");
}
