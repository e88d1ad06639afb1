#include "sheets/package.hpp"

#include <expat.h>

#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace velora_tools::sheets {

double rk_number(std::uint32_t rk) {
  double v;
  if (rk & 0x02) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, 8);
  }
  if (rk & 0x01) v /= 100.0;
  return v;
}

const char* XmlAttrs::get(std::string_view name) const {
  for (const char** p = items; p && *p; p += 2)
    if (name == p[0]) return p[1];
  return nullptr;
}

std::string_view local_name(std::string_view qualified) {
  auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

const char* XmlAttrs::local(std::string_view name) const {
  for (const char** p = items; p && *p; p += 2)
    if (local_name(p[0]) == name) return p[1];
  return nullptr;
}

namespace {
struct ExpatParser {
  XML_Parser parser;
  XmlHandler* handler;
  // Where the markup that set the handler's stop ends, counted from the start of the input.
  std::int64_t stop_at = -1;
  // Bytes given to expat, and where it last handed the handler anything.
  std::uint64_t fed = 0;
  std::int64_t last_event = 0;
  void note_event() { last_event = static_cast<std::int64_t>(XML_GetCurrentByteIndex(parser)); }
  void note_stop() {
    stop_at = static_cast<std::int64_t>(XML_GetCurrentByteIndex(parser)) + XML_GetCurrentByteCount(parser);
    XML_StopParser(parser, XML_FALSE);
  }
  explicit ExpatParser(XmlHandler& h) : parser(XML_ParserCreate("UTF-8")), handler(&h) {
    h.parser = parser;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(
        parser,
        [](void* self, const XML_Char* name, const XML_Char** attrs) {
          auto* me = static_cast<ExpatParser*>(self);
          me->note_event();
          me->handler->start(name, XmlAttrs{attrs});
          if (me->handler->stop) me->note_stop();
        },
        [](void* self, const XML_Char* name) {
          auto* me = static_cast<ExpatParser*>(self);
          me->note_event();
          me->handler->end(name);
          if (me->handler->stop) me->note_stop();
        });
    XML_SetStartDoctypeDeclHandler(parser, [](void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
      static_cast<ExpatParser*>(self)->handler->saw_doctype = true;
    });
    XML_SetCharacterDataHandler(parser, [](void* self, const XML_Char* s, int len) {
      auto* me = static_cast<ExpatParser*>(self);
      me->note_event();
      me->handler->text(std::string_view(s, static_cast<std::size_t>(len)));
    });
  }
  ~ExpatParser() {
    handler->parser = nullptr;
    XML_ParserFree(parser);
  }
  ExpatParser(const ExpatParser&) = delete;
  ExpatParser& operator=(const ExpatParser&) = delete;

  // false: stop feeding (error or early stop).
  bool feed(const char* data, std::size_t size, bool final, std::string& error) {
    if (XML_Parse(parser, data, static_cast<int>(size), final) == XML_STATUS_ERROR) {
      if (handler->stop) return false;
      error = fmt::format("{} (строка {})", XML_ErrorString(XML_GetErrorCode(parser)),
                          static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)));
      return false;
    }
    fed += size;
    if (!handler->stop && fed - static_cast<std::uint64_t>(std::max<std::int64_t>(last_event, 0)) > kMaxQuietXmlBytes) {
      error = fmt::format("разметка без конца длиннее {} МБ (строка {})", kMaxQuietXmlBytes >> 20,
                          static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)));
      return false;
    }
    return !handler->stop;
  }
};
}  // namespace

std::expected<void, std::string> parse_xml_entry(const zip::Package& package, std::string_view entry,
                                                 XmlHandler& handler, std::uint64_t max_bytes) {
  ExpatParser parser(handler);
  std::string error;
  bool stopped = false, too_big = false;
  std::uint64_t seen = 0;
  auto streamed = package.stream(entry, [&](const char* data, std::size_t size) {
    seen += size;
    if (seen > max_bytes) {
      too_big = stopped = true;
      return false;
    }
    while (size > 0) {
      std::size_t piece = std::min<std::size_t>(size, 1 << 20);
      if (!parser.feed(data, piece, false, error)) {
        stopped = true;
        return false;
      }
      data += piece;
      size -= piece;
    }
    return true;
  });
  if (too_big) return std::unexpected(fmt::format("часть {} больше {} МБ в распакованном виде", entry, max_bytes >> 20));
  if (!streamed) return std::unexpected(streamed.error());
  if (!stopped && !handler.stop) parser.feed("", 0, true, error);
  if (!error.empty()) return std::unexpected(fmt::format("часть {} не читается как XML: {}", entry, error));
  return {};
}

std::optional<XmlHandler::Markup> XmlHandler::markup() const {
  if (!parser) return std::nullopt;
  int offset = 0, size = 0;
  const char* buffer = XML_GetInputContext(parser, &offset, &size);
  const XML_Index at = XML_GetCurrentByteIndex(parser);
  const int count = XML_GetCurrentByteCount(parser);
  if (!buffer || at < 0 || count < 0 || offset < 0 || offset + count > size) return std::nullopt;
  return Markup{static_cast<std::uint64_t>(at), std::string_view(buffer + offset, static_cast<std::size_t>(count))};
}

std::expected<void, std::string> parse_xml_entry_then(const zip::Package& package, std::string_view entry,
                                                      XmlHandler& handler, const zip::ChunkFn& rest,
                                                      const zip::ChunkFn& seen) {
  ExpatParser parser(handler);
  std::string error;
  bool handed_over = false, ended = false;
  std::int64_t offset = 0;  // of the chunk at hand in the entry
  auto streamed = package.stream(entry, [&](const char* data, std::size_t size) {
    if (seen && !seen(data, size)) {
      ended = true;
      return false;
    }
    if (handed_over) return rest(data, size);
    const std::int64_t start = offset;
    offset += static_cast<std::int64_t>(size);
    if (parser.feed(data, size, false, error)) return true;
    if (!handler.stop || parser.stop_at < start || parser.stop_at > offset) {
      ended = true;
      return false;
    }
    handed_over = true;
    const auto used = static_cast<std::size_t>(parser.stop_at - start);
    return rest(data + used, size - used);
  });
  if (!streamed) return std::unexpected(streamed.error());
  if (!handed_over && !ended) parser.feed("", 0, true, error);
  if (!error.empty()) return std::unexpected(fmt::format("часть {} не читается как XML: {}", entry, error));
  return {};
}

std::string resolve_part(std::string_view source_part, std::string_view target) {
  std::string joined;
  if (!target.empty() && target.front() == '/') {
    joined = std::string(target.substr(1));
  } else {
    auto slash = source_part.rfind('/');
    joined = slash == std::string_view::npos ? std::string(target)
                                             : std::string(source_part.substr(0, slash + 1)) + std::string(target);
  }
  // Normalise "." and ".." segments.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    auto slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    std::string piece = joined.substr(start, slash - start);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(std::move(piece));
    }
    start = slash + 1;
  }
  std::string out;
  for (auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

bool looks_like_compound_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[8] = {};
  if (!in.read(reinterpret_cast<char*>(head), 8)) return false;
  static const unsigned char magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  return std::memcmp(head, magic, 8) == 0;
}

}  // namespace velora_tools::sheets
