#include "word/xml_scan.hpp"

#include <expat.h>

#include <climits>

#include <fmt/format.h>

namespace velora_tools::docx_tools::xml {

std::optional<std::string> Attrs::get(std::string_view name) const {
  if (!items) return std::nullopt;
  for (const char** a = items; a[0] && a[1]; a += 2)
    if (name == a[0]) return std::string(a[1]);
  return std::nullopt;
}

namespace {

struct State {
  XML_Parser parser;
  Handler* handler;
  std::string_view text;
  bool cdata = false;
  bool doctype = false;
};

std::size_t index_of(XML_Parser p) { return static_cast<std::size_t>(XML_GetCurrentByteIndex(p)); }
std::size_t count_of(XML_Parser p) { return static_cast<std::size_t>(XML_GetCurrentByteCount(p)); }

void on_start(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* s = static_cast<State*>(data);
  const std::size_t begin = index_of(s->parser), length = count_of(s->parser);
  const bool empty = length >= 2 && begin + length <= s->text.size() && s->text[begin + length - 2] == '/' &&
                     s->text[begin + length - 1] == '>';
  s->handler->start(name, Attrs{atts}, begin, length, empty);
}

void on_end(void* data, const XML_Char* name) {
  auto* s = static_cast<State*>(data);
  s->handler->end(name, index_of(s->parser), count_of(s->parser));
}

void on_text(void* data, const XML_Char* chars, int len) {
  auto* s = static_cast<State*>(data);
  s->handler->text(std::string_view(chars, static_cast<std::size_t>(len)), index_of(s->parser), count_of(s->parser),
                   s->cdata);
}

void on_comment(void* data, const XML_Char*) { static_cast<State*>(data)->handler->other(); }
void on_pi(void* data, const XML_Char*, const XML_Char*) { static_cast<State*>(data)->handler->other(); }
void on_cdata_start(void* data) {
  auto* s = static_cast<State*>(data);
  s->cdata = true;
  s->handler->other();
}
void on_cdata_end(void* data) {
  auto* s = static_cast<State*>(data);
  s->cdata = false;
  s->handler->other();
}

void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* s = static_cast<State*>(data);
  s->doctype = true;
  XML_StopParser(s->parser, XML_FALSE);
}

}  // namespace

std::expected<void, std::string> scan(std::string_view text, Handler& handler, bool refuse_doctype) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("документ слишком велик"));
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (!parser) return std::unexpected(std::string("нет памяти для разбора XML"));
  State state{parser, &handler, text};
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  XML_SetCommentHandler(parser, on_comment);
  XML_SetProcessingInstructionHandler(parser, on_pi);
  XML_SetCdataSectionHandler(parser, on_cdata_start, on_cdata_end);
  if (refuse_doctype) XML_SetStartDoctypeDeclHandler(parser, on_doctype);
  std::expected<void, std::string> result;
  if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_ERROR) {
    result = std::unexpected(
        state.doctype ? fmt::format("объявление DOCTYPE (строка {}), которого в документах Word не бывает",
                                    XML_GetCurrentLineNumber(parser))
                      : fmt::format("{} (строка {}, столбец {})", XML_ErrorString(XML_GetErrorCode(parser)),
                                    XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser)));
  }
  XML_ParserFree(parser);
  return result;
}

}  // namespace velora_tools::docx_tools::xml
