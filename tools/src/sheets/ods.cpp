// OpenDocument spreadsheets: content.xml is streamed through expat; repeated rows and columns are
// expanded only where they hold values, so the trailing million empty rows cost nothing.

#include <charconv>

#include <fmt/format.h>

#include "sheets/package.hpp"

namespace velora_tools::sheets {

namespace {

constexpr std::uint32_t kMaxRows = 1'048'576;
constexpr std::uint32_t kMaxCols = 16'384;

std::uint32_t repeat_of(const char* v) {
  if (!v) return 1;
  std::uint32_t n = 1;
  std::string_view s(v);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || n == 0) return 1;
  return n;
}

// OpenFormula into the A1 syntax of the other readers: of:=SUM([.A1:.B2];2) -> SUM(A1:B2,2).
std::string ods_formula(std::string_view f) {
  if (f.substr(0, 3) == "of:") f.remove_prefix(3);
  else if (f.substr(0, 4) == "msoxl:") f.remove_prefix(6);
  if (!f.empty() && f.front() == '=') f.remove_prefix(1);
  std::string out;
  out.reserve(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < f.size() && !(f[j] == '"' && (j + 1 >= f.size() || f[j + 1] != '"'))) j += (f[j] == '"') ? 2 : 1;
      out.append(f.substr(i, std::min(j + 1, f.size()) - i));
      i = j;
    } else if (c == '[') {
      auto close = f.find(']', i);
      if (close == std::string_view::npos) {
        out.append(f.substr(i));
        break;
      }
      std::string_view ref = f.substr(i + 1, close - i - 1);
      std::string converted;
      bool quoted = false;
      for (std::size_t k = 0; k < ref.size(); ++k) {
        char r = ref[k];
        // "$Sheet.A1": the sheet's own absolute mark has no place in the A1 syntax.
        if (r == '$' && !quoted && (k == 0 || ref[k - 1] == ':') && k + 1 < ref.size() && ref[k + 1] != '.') {
          const auto dot = ref.find('.', k);
          const auto colon = ref.find(':', k);
          if (dot != std::string_view::npos && (colon == std::string_view::npos || dot < colon) && dot > k + 1) continue;
        }
        if (r == '\'') quoted = !quoted;
        if (!quoted && r == '.') {
          // ".A1" (own sheet) loses the point; "Sheet.A1" becomes "Sheet!A1".
          if (k > 0 && ref[k - 1] != ':') converted += '!';
          continue;
        }
        converted += r;
      }
      out += converted;
      i = close;
    } else if (c == ';') {
      out += ',';
    } else {
      out += c;
    }
  }
  return out;
}

struct NamesHandler : XmlHandler {
  std::vector<std::string> names;
  void start(std::string_view name, const XmlAttrs& a) override {
    if (name == "table:table") {
      const char* n = a.get("table:name");
      names.emplace_back(n ? n : fmt::format("Sheet{}", names.size() + 1));
    }
  }
  void end(std::string_view) override {}
};

struct OdsSheetHandler : XmlHandler {
  std::size_t wanted = 0;
  const CellSink* values = nullptr;
  const FormulaSink* formulas = nullptr;

  std::size_t table_index = 0;
  bool in_table = false;
  int depth_in_table = 0;
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  std::uint32_t row_repeat = 1;
  bool in_cell = false;
  std::uint32_t cell_repeat = 1;
  std::string value_type, calc_type, number, date_value, time_value, bool_value, string_value, formula;
  bool has_string_value = false;
  std::string body;
  int paragraphs = 0;
  int in_p = 0;
  int annotation = 0;
  std::vector<std::pair<std::uint32_t, Data>> row_values;
  std::vector<std::pair<std::uint32_t, std::string>> row_formulas;
  // The rectangle of the cells handed on so far. Repeats make a few hundred bytes a billion cells:
  // a row that would take the sheet past the cell limit is not expanded, and nothing after it is
  // handed on; the rest of the sheet is only measured, for the refusal to name its size.
  SheetExtent extent;
  bool over = false;
  std::optional<std::string> refusal;

  void start(std::string_view name, const XmlAttrs& a) override {
    if (name == "table:table") {
      in_table = table_index == wanted;
      ++table_index;
      row = 0;
      return;
    }
    if (!in_table) return;
    if (name == "table:table-row") {
      row_repeat = repeat_of(a.get("table:number-rows-repeated"));
      col = 0;
      row_values.clear();
      row_formulas.clear();
    } else if (name == "table:table-cell" || name == "table:covered-table-cell") {
      in_cell = true;
      cell_repeat = repeat_of(a.get("table:number-columns-repeated"));
      auto get = [&](const char* key) { const char* v = a.get(key); return std::string(v ? v : ""); };
      value_type = get("office:value-type");
      calc_type = get("calcext:value-type");
      number = get("office:value");
      date_value = get("office:date-value");
      time_value = get("office:time-value");
      bool_value = get("office:boolean-value");
      has_string_value = a.get("office:string-value") != nullptr;
      string_value = get("office:string-value");
      formula = get("table:formula");
      body.clear();
      paragraphs = 0;
    } else if (in_cell && name == "office:annotation") {
      ++annotation;
    } else if (in_cell && annotation == 0) {
      if (name == "text:p" || name == "text:h") {
        if (paragraphs++ > 0) body += '\n';
        ++in_p;
      } else if (name == "text:s") {
        body.append(repeat_of(a.get("text:c")), ' ');
      } else if (name == "text:tab") {
        body += '\t';
      } else if (name == "text:line-break") {
        body += '\n';
      }
    }
  }

  void end(std::string_view name) override {
    if (name == "table:table") {
      if (in_table) {
        stop = true;  // the wanted sheet is done
        if (over) refusal = beyond_limit();
      }
      in_table = false;
      return;
    }
    if (!in_table) return;
    if (name == "office:annotation") {
      --annotation;
    } else if (name == "text:p" || name == "text:h") {
      if (in_p > 0) --in_p;
    } else if (name == "table:table-cell" || name == "table:covered-table-cell") {
      in_cell = false;
      finish_cell();
      col = (kMaxCols - col < cell_repeat) ? kMaxCols : col + cell_repeat;
    } else if (name == "table:table-row") {
      if ((!row_values.empty() || !row_formulas.empty()) && row < kMaxRows) {
        const std::uint32_t last = row + std::min(row_repeat, kMaxRows - row) - 1;
        for (const auto& [c, d] : row_values) take_col(c);
        for (const auto& [c, f] : row_formulas) take_col(c);
        if (!extent.any) extent.first_row = row;
        extent.any = true;
        extent.last_row = last;
        over = over || beyond_limit().has_value();
        if (over) {
          row = last + 1;
          return;
        }
      }
      for (std::uint32_t k = 0; k < row_repeat && row < kMaxRows; ++k, ++row) {
        if (row_values.empty() && row_formulas.empty()) {
          row = (kMaxRows - row < row_repeat - k) ? kMaxRows : row + (row_repeat - k);
          break;
        }
        const bool last = k + 1 == row_repeat;
        if (values)
          for (auto& [c, d] : row_values) (*values)(row, c, last ? std::move(d) : Data(d));
        if (formulas)
          for (auto& [c, f] : row_formulas) (*formulas)(row, c, last ? std::move(f) : std::string(f));
      }
    }
  }

  void text(std::string_view chars) override {
    if (in_cell && in_p > 0 && annotation == 0) body.append(chars);
  }

  // The refusal of the rectangle handed on so far, when it spans more cells than a sheet may.
  std::optional<std::string> beyond_limit() const {
    return cells_over_limit(extent.last_row - extent.first_row + 1ull, extent.last_col - extent.first_col + 1ull);
  }

  void take_col(std::uint32_t c) {
    if (!extent.any || c < extent.first_col) extent.first_col = c;
    if (!extent.any || c > extent.last_col) extent.last_col = c;
    extent.any = true;
  }

  void finish_cell() {
    Data data;
    const std::string& kind = value_type;
    if (calc_type == "error") {
      auto k = error_kind_from_code(body);
      data = k ? Data(*k) : Data(body);
    } else if (kind == "float" || kind == "percentage" || kind == "currency") {
      double v = 0;
      auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
      if (ec == std::errc() && !number.empty()) data = v;
      else if (!body.empty()) data = body;
    } else if (kind == "date") {
      data = IsoDateTime{date_value};
    } else if (kind == "time") {
      data = IsoDuration{time_value};
    } else if (kind == "boolean") {
      data = bool_value == "true" || bool_value == "1";
    } else if (kind == "string") {
      data = has_string_value ? string_value : body;
    } else if (!body.empty()) {
      data = body;
    }
    // A formula without a stored result is still a cell of the sheet: it reads as one without a value.
    const bool has_value = !std::holds_alternative<std::monostate>(data) || !formula.empty();
    for (std::uint32_t k = 0; k < cell_repeat && col + k < kMaxCols; ++k) {
      if (has_value && values) row_values.emplace_back(col + k, data);
      if (!formula.empty() && formulas) row_formulas.emplace_back(col + k, ods_formula(formula));
      if (!has_value && formula.empty()) break;
    }
  }
};

class OdsWorkbook final : public WorkbookImpl {
 public:
  zip::Package package;
  std::vector<std::string> names;
  explicit OdsWorkbook(zip::Package p) : package(std::move(p)) {}
  Format format() const override { return Format::Ods; }
  const std::vector<std::string>& sheet_names() const override { return names; }

  std::expected<void, std::string> read_values(std::size_t sheet, const CellSink& sink) override {
    OdsSheetHandler h;
    h.wanted = sheet;
    h.values = &sink;
    return parse(h);
  }
  std::expected<void, std::string> read_formulas(std::size_t sheet, const FormulaSink& sink) override {
    OdsSheetHandler h;
    h.wanted = sheet;
    h.formulas = &sink;
    return parse(h);
  }
  std::expected<void, std::string> parse(OdsSheetHandler& h) {
    if (auto parsed = parse_xml_entry(package, "content.xml", h); !parsed) return parsed;
    if (h.refusal) return std::unexpected(std::move(*h.refusal));
    return {};
  }
  std::expected<std::vector<MergedRegion>, std::string> merged_regions(std::size_t) override {
    return std::vector<MergedRegion>{};
  }
};

}  // namespace

std::expected<std::unique_ptr<WorkbookImpl>, std::string> open_ods(const std::filesystem::path& path) {
  auto package = zip::Package::open(path);
  if (!package) return std::unexpected(package.error());
  if (!package->has("content.xml")) return std::unexpected("это не таблица OpenDocument: нет части content.xml");
  if (auto manifest = package->read("META-INF/manifest.xml"); manifest && manifest->find("manifest:encryption-data") != std::string::npos)
    return std::unexpected(kEncryptedText);
  auto book = std::make_unique<OdsWorkbook>(std::move(*package));
  NamesHandler names;
  if (auto r = parse_xml_entry(book->package, "content.xml", names); !r) return std::unexpected(r.error());
  book->names = std::move(names.names);
  return std::unique_ptr<WorkbookImpl>(std::move(book));
}

}  // namespace velora_tools::sheets
