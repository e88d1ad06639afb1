#include "word/xml_scan.hpp"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

namespace velora_tools::docx_tools::xml {

std::optional<std::string_view> Attrs::find(std::string_view name) const {
  if (!items) return std::nullopt;
  for (const char** a = items; a[0] && a[1]; a += 2)
    if (name == a[0]) return std::string_view(a[1]);
  return std::nullopt;
}

std::optional<std::string> Attrs::get(std::string_view name) const {
  if (auto value = find(name)) return std::string(*value);
  return std::nullopt;
}

// Named, not anonymous: StreamScanner::Impl, declared in the header, holds one, and a member of a
// type with internal linkage would differ in every batch this file is compiled in.
namespace scan_parts {

struct State {
  XML_Parser parser;
  Handler* handler;
  std::string_view text;
  bool cdata = false;
  bool doctype = false;
  std::uint64_t events = 0;  // callbacks so far: a piece that brings none is part of one token
};

}  // namespace scan_parts

namespace {

using scan_parts::State;

std::size_t index_of(XML_Parser p) { return static_cast<std::size_t>(XML_GetCurrentByteIndex(p)); }
std::size_t count_of(XML_Parser p) { return static_cast<std::size_t>(XML_GetCurrentByteCount(p)); }

void on_start(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* s = static_cast<State*>(data);
  const std::size_t begin = index_of(s->parser), length = count_of(s->parser);
  bool empty = false;
  if (!s->text.empty()) {
    empty = length >= 2 && begin + length <= s->text.size() && s->text[begin + length - 2] == '/' &&
            s->text[begin + length - 1] == '>';
  } else {
    // Text fed in pieces: the tag is in expat's own buffer.
    int offset = 0, size = 0;
    const char* context = XML_GetInputContext(s->parser, &offset, &size);
    const auto end = static_cast<std::size_t>(offset) + length;
    empty = context && length >= 2 && end <= static_cast<std::size_t>(size) && context[end - 2] == '/' &&
            context[end - 1] == '>';
  }
  ++s->events;
  s->handler->start(name, Attrs{atts}, begin, length, empty);
}

void on_end(void* data, const XML_Char* name) {
  auto* s = static_cast<State*>(data);
  ++s->events;
  s->handler->end(name, index_of(s->parser), count_of(s->parser));
}

void on_text(void* data, const XML_Char* chars, int len) {
  auto* s = static_cast<State*>(data);
  ++s->events;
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

std::string error_text(XML_Parser parser, const State& state) {
  return state.doctype ? fmt::format("объявление DOCTYPE (строка {}), которого в документах Word не бывает",
                                     XML_GetCurrentLineNumber(parser))
                       : fmt::format("{} (строка {}, столбец {})", XML_ErrorString(XML_GetErrorCode(parser)),
                                     XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser));
}

// Every event of `state`'s parser goes to its handler.
void listen(State& state, bool refuse_doctype) {
  XML_Parser parser = state.parser;
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  XML_SetCommentHandler(parser, on_comment);
  XML_SetProcessingInstructionHandler(parser, on_pi);
  XML_SetCdataSectionHandler(parser, on_cdata_start, on_cdata_end);
  if (refuse_doctype) XML_SetStartDoctypeDeclHandler(parser, on_doctype);
}

}  // namespace

struct StreamScanner::Impl {
  XML_Parser parser = nullptr;
  State state{};
  std::uint64_t quiet_bytes = 0;  // fed since the last callback
  bool failed = false;
};

StreamScanner::StreamScanner(Handler& handler) : impl_(std::make_unique<Impl>()) {
  impl_->parser = XML_ParserCreate("UTF-8");
  impl_->state = State{impl_->parser, &handler, std::string_view()};
  if (!impl_->parser) return;
  listen(impl_->state, false);
}

StreamScanner::~StreamScanner() {
  if (impl_->parser) XML_ParserFree(impl_->parser);
}

std::expected<void, std::string> StreamScanner::feed(std::string_view piece, bool last) {
  if (!impl_->parser) return std::unexpected(std::string("нет памяти для разбора XML"));
  if (impl_->failed) return std::unexpected(std::string("разбор уже прерван"));
  const std::uint64_t before = impl_->state.events;
  for (std::size_t at = 0; at < piece.size() || (last && at == piece.size());) {
    const std::size_t take = std::min<std::size_t>(piece.size() - at, 1u << 20);
    const bool final_piece = last && at + take == piece.size();
    if (XML_Parse(impl_->parser, piece.data() + at, static_cast<int>(take), final_piece) == XML_STATUS_ERROR) {
      impl_->failed = true;
      return std::unexpected(error_text(impl_->parser, impl_->state));
    }
    at += take;
    if (final_piece) break;
  }
  // Expat keeps a token it has not finished in memory: one tag (or name, or attribute) that goes on
  // for megabytes is a hostile part, not a document, and would be held whole.
  impl_->quiet_bytes = impl_->state.events == before ? impl_->quiet_bytes + piece.size() : 0;
  if (impl_->quiet_bytes > kMaxTokenBytes) {
    impl_->failed = true;
    return std::unexpected(fmt::format("разметка без конца длиннее {} МБ (строка {})", kMaxTokenBytes >> 20,
                                       XML_GetCurrentLineNumber(impl_->parser)));
  }
  return {};
}

std::expected<void, std::string> scan(std::string_view text, Handler& handler, bool refuse_doctype) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("документ слишком велик"));
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (!parser) return std::unexpected(std::string("нет памяти для разбора XML"));
  State state{parser, &handler, text};
  listen(state, refuse_doctype);
  std::expected<void, std::string> result;
  // In slices: the reader copies what it is given into a buffer of its own, and a whole main
  // document given at once would be a second copy of it in fresh memory. The events and their
  // places are the same (text may come in more pieces, as it does from any reader fed in parts).
  constexpr std::size_t kSlice = 128 * 1024;
  std::size_t at = 0;
  do {
    const std::size_t take = std::min(kSlice, text.size() - at);
    const bool last = at + take == text.size();
    if (XML_Parse(parser, text.data() + at, static_cast<int>(take), last) == XML_STATUS_ERROR) {
      result = std::unexpected(error_text(parser, state));
      break;
    }
    at += take;
  } while (at < text.size());
  XML_ParserFree(parser);
  return result;
}

std::expected<bool, std::string> scan_in_place(std::size_t size, const Fill& fill, Handler& handler) {
  if (size > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("документ слишком велик"));
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (!parser) return std::unexpected(std::string("нет памяти для разбора XML"));
  State state{parser, &handler, std::string_view()};
  listen(state, false);
  // Room for one byte at least: for none the reader answers no buffer at all.
  char* room = static_cast<char*>(XML_GetBuffer(parser, static_cast<int>(std::max<std::size_t>(size, 1))));
  if (!room) {
    XML_ParserFree(parser);
    return std::unexpected(std::string("нет памяти для разбора XML"));
  }
  const std::optional<std::size_t> filled = fill(room);
  if (!filled || *filled > size) {
    XML_ParserFree(parser);
    return false;
  }
  // The buffer stays where it is while the one piece is read: the tags' bytes are looked at in it.
  state.text = std::string_view(room, *filled);
  std::expected<bool, std::string> result = true;
  if (XML_ParseBuffer(parser, static_cast<int>(*filled), XML_TRUE) == XML_STATUS_ERROR)
    result = std::unexpected(error_text(parser, state));
  XML_ParserFree(parser);
  return result;
}

}  // namespace velora_tools::docx_tools::xml
