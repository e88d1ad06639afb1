#include "velora_tools/sheets/formula.hpp"

#include <gtest/gtest.h>

namespace {

using velora_tools::xlsx_tools::normalize_formula;

TEST(NormalizeFormula, RussianAndEnglishFormulasComeOutInEnglishSyntax) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"=СУММ(A1:A3)", "SUM(A1:A3)"},
      {"= сумм(A1;A2) ", "SUM(A1,A2)"},
      {"=ЕСЛИ(A1>0;1,5;2)", "IF(A1>0,1.5,2)"},
      {"=СЧЁТЗ(A:A)", "COUNTA(A:A)"},
      {"=СЧЕТЗ(A:A)", "COUNTA(A:A)"},
      {"=СуммЕсли(A1:A9;0)", "SUMIF(A1:A9,0)"},
      {"=СУММЕСЛИМН(A:A;B:B;1)", "SUMIFS(A:A,B:B,1)"},
      {"=ПРОСМОТРX(A1;B:B;C:C)", "XLOOKUP(A1,B:B,C:C)"},
      {"=ПРОСМОТРХ(A1;B:B;C:C)", "ПРОСМОТРХ(A1,B:B,C:C)"},  // Cyrillic Х: not a known name
      {"=СУММ (A1)", "СУММ (A1)"},
      {"=МОЯФУНКЦИЯ(1;2)", "МОЯФУНКЦИЯ(1,2)"},
      {"=ЕСЛИ(A1=\"СУММ(1;2)\";1;0)", "IF(A1=\"СУММ(1;2)\",1,0)"},
      {"=IF(A1=\"Да\";1;0)", "IF(A1=\"Да\",1,0)"},
      {"=SUM(1,5)", "SUM(1,5)"},
      {"=1,5*2", "1.5*2"},
      {"=SUM(A1,B1)", "SUM(A1,B1)"},
      {"=SUM('Лист 1'!A1:A3, 1,5)", "SUM('Лист 1'!A1:A3, 1.5)"},
      {"=ОКРУГЛ(2,567;2)", "ROUND(2.567,2)"},
      {"=И(A1;НЕ(B1))", "AND(A1,NOT(B1))"},
      {"==A1", "A1"},
      {"=", ""},
      {"   ", ""},
      {"sum(a1)", "sum(a1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_formula(c.in), c.out) << c.in;
}

}  // namespace
