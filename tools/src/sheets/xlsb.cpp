// Binary Office Open XML workbooks (xlsb): the same package layout as xlsx, with parts made of
// length-prefixed binary records instead of XML.

#include <cstring>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "sheets/package.hpp"
#include "runtime/core_text.hpp"

namespace velora_tools::sheets {

namespace {

std::uint32_t rd32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void utf16_to_utf8(const std::uint8_t* p, std::size_t units, std::string& out) {
  for (std::size_t i = 0; i < units; ++i) {
    char32_t c = static_cast<char32_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
      char32_t lo = static_cast<char32_t>(p[2 * i + 2] | (p[2 * i + 3] << 8));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    velora_tools::core_text::append_utf8(out, c);
  }
}

// A wide string (u32 count, UTF-16LE) at offset; nothing when it does not fit.
std::optional<std::string> wide_string(const std::vector<std::uint8_t>& rec, std::size_t& off) {
  if (off + 4 > rec.size()) return std::nullopt;
  const std::uint32_t cch = rd32(&rec[off]);
  off += 4;
  if (cch == 0xFFFFFFFFu) return std::string();
  if (static_cast<std::uint64_t>(cch) * 2 > rec.size() - off) return std::nullopt;
  std::string out;
  utf16_to_utf8(&rec[off], cch, out);
  off += static_cast<std::size_t>(cch) * 2;
  return out;
}

// Streams the records of one part: (type, payload).
class RecordStream {
 public:
  RecordStream(const zip::Package& package, std::string part) : package_(package), part_(std::move(part)) {}

  std::expected<void, std::string> run(const std::function<bool(std::uint32_t, const std::vector<std::uint8_t>&)>& on) {
    std::vector<std::uint8_t> buffer;
    std::size_t pos = 0;
    bool stopped = false;
    std::vector<std::uint8_t> payload;
    auto drain = [&]() -> bool {
      for (;;) {
        std::size_t p = pos;
        std::uint32_t type = 0, size = 0;
        int shift = 0;
        for (int k = 0; k < 2; ++k) {
          if (p >= buffer.size()) return true;
          std::uint8_t b = buffer[p++];
          type |= static_cast<std::uint32_t>(b & 0x7F) << shift;
          shift += 7;
          if (!(b & 0x80)) break;
        }
        shift = 0;
        for (int k = 0; k < 4; ++k) {
          if (p >= buffer.size()) return true;
          std::uint8_t b = buffer[p++];
          size |= static_cast<std::uint32_t>(b & 0x7F) << shift;
          shift += 7;
          if (!(b & 0x80)) break;
        }
        if (buffer.size() - p < size) return true;
        payload.assign(buffer.begin() + static_cast<std::ptrdiff_t>(p),
                       buffer.begin() + static_cast<std::ptrdiff_t>(p + size));
        pos = p + size;
        if (!on(type, payload)) {
          stopped = true;
          return false;
        }
      }
    };
    auto streamed = package_.stream(part_, [&](const char* data, std::size_t n) {
      if (pos > 0) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
        pos = 0;
      }
      buffer.insert(buffer.end(), reinterpret_cast<const std::uint8_t*>(data),
                    reinterpret_cast<const std::uint8_t*>(data) + n);
      return drain();
    });
    if (!streamed) return streamed;
    (void)stopped;
    return {};
  }

 private:
  const zip::Package& package_;
  std::string part_;
};

std::optional<ErrorKind> xlsb_error(std::uint8_t code) {
  switch (code) {
    case 0x00: return ErrorKind::Null;
    case 0x07: return ErrorKind::Div0;
    case 0x0F: return ErrorKind::Value;
    case 0x17: return ErrorKind::Ref;
    case 0x1D: return ErrorKind::Name;
    case 0x24: return ErrorKind::Num;
    case 0x2A: return ErrorKind::NA;
    case 0x2B: return ErrorKind::GettingData;
  }
  return std::nullopt;
}

struct XlsbRelsHandler : XmlHandler {
  std::string source;
  std::map<std::string, std::pair<std::string, std::string>> rels;  // id -> target, type
  void start(std::string_view name, const XmlAttrs& a) override {
    if (local_name(name) != "Relationship") return;
    const char* id = a.get("Id");
    const char* target = a.get("Target");
    const char* type = a.get("Type");
    if (id && target) rels[id] = {resolve_part(source, target), type ? type : ""};
  }
  void end(std::string_view) override {}
};

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class XlsbWorkbook final : public WorkbookImpl {
 public:
  zip::Package package;
  std::vector<std::string> names, parts;
  std::string shared_part, styles_part;
  bool date1904 = false;
  bool loaded = false;
  std::vector<std::string> shared;
  std::vector<DateStyle> xf_is_date;

  explicit XlsbWorkbook(zip::Package p) : package(std::move(p)) {}
  Format format() const override { return Format::Xlsb; }
  const std::vector<std::string>& sheet_names() const override { return names; }

  std::expected<void, std::string> load_common() {
    if (loaded) return {};
    if (!shared_part.empty() && package.has(shared_part)) {
      RecordStream rs(package, shared_part);
      auto r = rs.run([&](std::uint32_t type, const std::vector<std::uint8_t>& rec) {
        if (type == 0x13 && !rec.empty()) {
          std::size_t off = 1;
          shared.push_back(wide_string(rec, off).value_or(std::string()));
        }
        return true;
      });
      if (!r) return r;
    }
    if (!styles_part.empty() && package.has(styles_part)) {
      std::unordered_map<std::uint32_t, DateStyle> custom;
      bool in_cell_xfs = false;
      RecordStream rs(package, styles_part);
      auto r = rs.run([&](std::uint32_t type, const std::vector<std::uint8_t>& rec) {
        if (type == 0x2C && rec.size() >= 2) {
          std::size_t off = 2;
          auto code = wide_string(rec, off);
          custom[static_cast<std::uint32_t>(rec[0] | (rec[1] << 8))] = code ? date_style_of_code(*code) : DateStyle::none;
        } else if (type == 0x269) {
          in_cell_xfs = true;
        } else if (type == 0x26A) {
          in_cell_xfs = false;
        } else if (type == 0x2F && in_cell_xfs && rec.size() >= 4) {
          const std::uint32_t fmt_id = static_cast<std::uint32_t>(rec[2] | (rec[3] << 8));
          auto it = custom.find(fmt_id);
          xf_is_date.push_back(it != custom.end() ? it->second : builtin_date_style(fmt_id));
        }
        return true;
      });
      if (!r) return r;
    }
    loaded = true;
    return {};
  }

  std::expected<void, std::string> read_values(std::size_t sheet, const CellSink& sink) override {
    if (parts[sheet].empty() || !package.has(parts[sheet]))
      return std::unexpected(fmt::format("часть листа «{}» не найдена в книге", names[sheet]));
    if (auto ok = load_common(); !ok) return ok;
    std::uint32_t row = 0;
    RecordStream rs(package, parts[sheet]);
    return rs.run([&](std::uint32_t type, const std::vector<std::uint8_t>& rec) {
      if (type == 0x00) {
        if (rec.size() >= 4) row = rd32(rec.data());
        return true;
      }
      if (type < 0x02 || type > 0x0B || rec.size() < 8) return true;
      const std::uint32_t col = rd32(rec.data());
      const std::uint32_t style = rd32(rec.data() + 4) & 0xFFFFFF;
      const DateStyle dated = style < xf_is_date.size() ? xf_is_date[style] : DateStyle::none;
      auto number = [&](double v) -> Data {
        if (dated != DateStyle::none) return SerialDateTime{v, date1904, dated == DateStyle::time_of_day};
        return v;
      };
      Data data;
      switch (type) {
        case 0x02: {
          if (rec.size() < 12) return true;
          const std::uint32_t rk = rd32(rec.data() + 8);
          data = number(rk_number(rk));
          break;
        }
        case 0x03:
        case 0x0B: {
          if (rec.size() < 9) return true;
          auto kind = xlsb_error(rec[8]);
          if (!kind) return true;
          data = *kind;
          break;
        }
        case 0x04:
        case 0x0A:
          if (rec.size() < 9) return true;
          data = rec[8] != 0;
          break;
        case 0x05:
        case 0x09: {
          if (rec.size() < 16) return true;
          double v;
          std::memcpy(&v, rec.data() + 8, 8);
          data = number(v);
          break;
        }
        case 0x06:
        case 0x08: {
          std::size_t off = 8;
          auto s = wide_string(rec, off);
          if (!s) return true;
          data = std::move(*s);
          break;
        }
        case 0x07: {
          if (rec.size() < 12) return true;
          const std::uint32_t index = rd32(rec.data() + 8);
          if (index >= shared.size()) return true;
          data = shared[index];
          break;
        }
        default:
          return true;
      }
      sink(row, col, std::move(data));
      return true;
    });
  }

  std::expected<void, std::string> read_formulas(std::size_t, const FormulaSink&) override {
    return std::unexpected("формулы двоичной книги xlsb не читаются");
  }
  std::expected<std::vector<MergedRegion>, std::string> merged_regions(std::size_t) override {
    return std::vector<MergedRegion>{};
  }
};

}  // namespace

std::expected<std::unique_ptr<WorkbookImpl>, std::string> open_xlsb(const std::filesystem::path& path) {
  auto package = zip::Package::open(path);
  if (!package) return std::unexpected(package.error());
  std::string workbook_part = "xl/workbook.bin";
  {
    XlsbRelsHandler root;
    if (package->has("_rels/.rels") && parse_xml_entry(*package, "_rels/.rels", root)) {
      for (auto& [id, rel] : root.rels)
        if (ends_with(rel.second, "/officeDocument")) workbook_part = rel.first;
    }
  }
  if (!ends_with(workbook_part, ".bin") || !package->has(workbook_part))
    return std::unexpected("это не двоичная книга xlsb: нет части xl/workbook.bin");
  auto book = std::make_unique<XlsbWorkbook>(std::move(*package));
  XlsbRelsHandler rels;
  rels.source = workbook_part;
  auto slash = workbook_part.rfind('/');
  std::string rels_part = slash == std::string::npos
                              ? "_rels/" + workbook_part + ".rels"
                              : workbook_part.substr(0, slash) + "/_rels/" + workbook_part.substr(slash + 1) + ".rels";
  if (book->package.has(rels_part)) {
    if (auto r = parse_xml_entry(book->package, rels_part, rels); !r) return std::unexpected(r.error());
  }
  for (auto& [id, rel] : rels.rels) {
    if (ends_with(rel.second, "/sharedStrings")) book->shared_part = rel.first;
    else if (ends_with(rel.second, "/styles")) book->styles_part = rel.first;
  }
  RecordStream rs(book->package, workbook_part);
  auto r = rs.run([&](std::uint32_t type, const std::vector<std::uint8_t>& rec) {
    if (type == 0x99 && rec.size() >= 4) {
      book->date1904 = rd32(rec.data()) & 1;
    } else if (type == 0x9C && rec.size() >= 8) {
      std::size_t off = 8;
      auto rel_id = wide_string(rec, off);
      auto name = wide_string(rec, off);
      if (!rel_id || !name) return true;
      book->names.push_back(*name);
      auto it = rels.rels.find(*rel_id);
      book->parts.push_back(it == rels.rels.end() ? std::string() : it->second.first);
    }
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return std::unique_ptr<WorkbookImpl>(std::move(book));
}

}  // namespace velora_tools::sheets
