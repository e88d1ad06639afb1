// A sheet's XML inside a fixed small workbook, read by read_xlsx twice: once through the first-page
// read that builds only the page and counts the rest, once whole. The two answers must be the same
// (the first-page read hands anything it does not fully understand to the whole read).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_file.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "velora_tools/zip_package.hpp"

namespace {

// The seed workbook next to this file, copied once into the scratch folder.
const std::filesystem::path& base_book() {
  static const std::filesystem::path path = [] {
    const auto to = velora_fuzz::scratch_folder() / "base.xlsx";
    std::filesystem::copy_file(std::filesystem::path(VELORA_FUZZ_DIR) / "seeds/xlsx/small-book.xlsx", to,
                               std::filesystem::copy_options::overwrite_existing);
    return to;
  }();
  return path;
}

std::string answer(const std::filesystem::path& book, const nlohmann::json& page) {
  nlohmann::json args = page;
  args["path"] = book.string();
  auto r = velora_tools::xlsx_tools::read_xlsx(args);
  std::string text = (r ? *r : nlohmann::json{{"error", r.error()}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (std::size_t at = text.find(book.string()); at != std::string::npos; at = text.find(book.string(), at))
    text.replace(at, book.string().size(), "BOOK");
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace xt = velora_tools::xlsx_tools;
  if (size < 2) return 0;
  // The first byte picks the page asked for; the rest is the sheet.
  const nlohmann::json page{{"offset", data[0] % 4}, {"limit", 1 + (data[0] >> 4) % 3}};
  const std::string sheet(reinterpret_cast<const char*>(data + 1), size - 1);
  // Fresh names every time: the reading cache never answers for an earlier input.
  static std::uint64_t n = 0;
  ++n;
  const auto early = velora_fuzz::scratch_folder() / ("early-" + std::to_string(n) + ".xlsx");
  const auto whole = velora_fuzz::scratch_folder() / ("whole-" + std::to_string(n) + ".xlsx");
  if (!velora_tools::zip::rewrite(base_book(), early, {{"xl/worksheets/sheet1.xml", sheet}})) return 0;
  std::filesystem::copy_file(early, whole);
  xt::set_window_read_threshold(0);
  const std::string a = answer(early, page);
  xt::set_window_read_threshold(std::numeric_limits<std::uint64_t>::max());
  const std::string b = answer(whole, page);
  std::error_code ec;
  std::filesystem::remove(early, ec);
  std::filesystem::remove(whole, ec);
  if (a != b) {
    std::fprintf(stderr, "first-page read: %s\nwhole read:      %s\n", a.c_str(), b.c_str());
    std::abort();
  }
  return 0;
}
