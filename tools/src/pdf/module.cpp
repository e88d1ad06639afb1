// The PDF tools of the tools library, answered by the PDF module loaded at the first call (see
// pdf/module_abi.hpp). A program without the module answers every PDF call with the reason.

#include <fmt/format.h>

#include "files/filetools_common.hpp"
#include "pdf/module_abi.hpp"
#include "pdf/page_files.hpp"
#include "runtime/modules.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/pdf.hpp"
#include "velora_tools/trace.hpp"
#include "velora_ru_office/words.hpp"

namespace velora_tools::pdf_tools {

namespace abi = module_abi;

std::expected<const abi::Calls*, std::string> module_abi::calls() {
  static const auto loaded = modules::calls_of<abi::Calls>(abi::kFile, abi::kEntry, abi::kVersion);
  return loaded;
}

std::string module_abi::unavailable(const std::string& why) {
  return fmt::format("Инструменты PDF недоступны: {}", why);
}

namespace {

using abi::calls;
using abi::unavailable;

// What the module calls back in the program. Named here so that every program able to load the
// module links them in (a static library gives a program only what it uses).
[[gnu::used]] const auto kCalledBack = std::make_tuple(
    &args::absolute, &args::string_arg, &args::shown_path, &args::unescape_path, &trace::note,
    &filetools_detail::read_opened_file, &filetools_detail::write_all, &workspace::open_input,
    &workspace::reader_failure_text, &open_pdf, &parse_page_spec, &format_page_spec, &selected_pages, &pages_word);

}  // namespace

const char* pages_word(std::uint64_t n) { return velora_ru_office::plural_word(n, "страница", "страницы", "страниц"); }

std::expected<nlohmann::json, std::string> read_pdf(const nlohmann::json& args) {
  auto c = calls();
  if (!c) return std::unexpected(unavailable(c.error()));
  return (*c)->read_pdf(args);
}

std::expected<std::vector<std::string>, std::string> page_texts(const std::filesystem::path& path) {
  auto c = calls();
  if (!c) return std::unexpected(unavailable(c.error()));
  return (*c)->page_texts(path);
}

std::expected<TextLayer, std::string> page_texts_or_blank(const std::filesystem::path& path, const nlohmann::json& args,
                                                          std::size_t wanted) {
  auto c = calls();
  if (!c) return std::unexpected(unavailable(c.error()));
  return (*c)->page_texts_or_blank(path, args, wanted);
}

std::uint64_t test_hooks::pages_read() {
  auto c = calls();
  return c ? (*c)->pages_read() : 0;
}

std::expected<std::vector<PageBitmap>, std::string> render_pages(const std::filesystem::path& reach,
                                                                 const std::string& shown,
                                                                 const std::vector<std::uint32_t>& pages,
                                                                 std::uint32_t dpi, std::uint32_t side_limit) {
  auto c = calls();
  if (!c) return std::unexpected(unavailable(c.error()));
  return (*c)->render_pages(reach, shown, pages, dpi, side_limit);
}

}  // namespace velora_tools::pdf_tools
