// The main document of a .docx as docx_edit rewrites it (replace, fill, delete_paragraph,
// insert_after). The input is three lines and the document: the text to find, its replacement,
// the flags (i: ignore case, d: delete paragraphs holding the text, a: insert a paragraph after
// them, f: a second fill-like replacement back), then word/document.xml.
#include <cstdint>
#include <string>
#include <string_view>

#include "velora_tools/docx_tools.hpp"
#include "velora_tools/documents.hpp"
#include "word/xml_scan.hpp"

namespace {

std::string_view next_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace docx = velora_tools::docx_tools;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string find(next_line(rest));
  const std::string replace(next_line(rest));
  const std::string_view flags = next_line(rest);
  const std::string_view xml = rest;
  // The texts come from JSON, which holds valid UTF-8 only (control characters included).
  if (!velora_tools::documents::is_valid_utf8(find) || !velora_tools::documents::is_valid_utf8(replace)) return 0;

  docx::EditPlan plan;
  plan.replacements.push_back({find, replace, flags.find('i') != std::string_view::npos});
  if (flags.find('f') != std::string_view::npos) plan.replacements.push_back({replace, find, false});
  if (flags.find('d') != std::string_view::npos) plan.deletes.push_back(find);
  if (flags.find('a') != std::string_view::npos) plan.inserts.emplace_back(find, docx::paragraphs_xml(replace, "Normal", false));

  auto done = docx::rewrite_document(xml, plan);
  if (!done) return 0;
  // A document that reads must still read once rewritten, and one left alone must stay byte for byte.
  docx::xml::Handler ignore;
  if (!docx::xml::scan(done->xml, ignore)) __builtin_trap();
  if (done->replacements_made == 0 && done->paragraphs_deleted == 0 && done->paragraphs_inserted == 0 &&
      done->xml != xml)
    __builtin_trap();
  return 0;
}
