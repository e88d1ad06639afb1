#pragma once
// libxlsxwriter marks every book it writes to be calculated on load, as writers that do not compute
// do; an office program that calculated a book saves it with its results and without that mark.
// Suites that read such a book as stored (its results taken as its values) take the mark off.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "velora_tools/zip_package.hpp"

namespace sheets_test {

inline void drop_calculation_on_load(const std::filesystem::path& book) {
  std::string text;
  {
    auto package = velora_tools::zip::Package::open(book);
    ASSERT_TRUE(package) << package.error();
    auto workbook = package->read("xl/workbook.xml");
    ASSERT_TRUE(workbook) << workbook.error();
    text = *workbook;
  }
  const std::string mark = " fullCalcOnLoad=\"1\"";
  const auto at = text.find(mark);
  ASSERT_NE(at, std::string::npos) << text;
  text.erase(at, mark.size());
  const std::filesystem::path saved = book.string() + ".saved";
  ASSERT_TRUE(velora_tools::zip::rewrite(book, saved, {{"xl/workbook.xml", text}}));
  std::filesystem::rename(saved, book);
}

}  // namespace sheets_test
