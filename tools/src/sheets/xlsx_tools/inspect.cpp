// xlsx_inspect: a description of every sheet (header row, columns and their kinds, formulas,
// merged and hidden cells, repeated rows) without the data itself.

#include <unordered_map>

#include <fmt/format.h>

#include "sheets/package.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "sheets/xlsx_tools/text_util.hpp"

namespace velora_tools::xlsx_tools {

namespace {

std::optional<std::string> read_zip_text(const zip::Package& archive, std::string_view name) {
  auto text = archive.read(name);
  if (!text || !documents::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<std::uint32_t> read_u32(const char* text) {
  if (!text) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Calls back for every start (or empty-element) tag with its name as written.
struct TagWalker : sheets::XmlHandler {
  std::function<void(std::string_view, const sheets::XmlAttrs&)> on_tag;
  void start(std::string_view name, const sheets::XmlAttrs& attrs) override { on_tag(name, attrs); }
  void end(std::string_view) override {}
};

void walk_tags(const std::string& text, const std::function<void(std::string_view, const sheets::XmlAttrs&)>& on_tag) {
  TagWalker walker;
  walker.on_tag = on_tag;
  (void)sheets::parse_xml_text(text, walker);  // an XML error keeps what was gathered before it
}

std::unordered_map<std::string, HiddenCells> hidden_cells_map(const std::filesystem::path& path) {
  std::unordered_map<std::string, HiddenCells> out;
  auto archive = zip::Package::open(path);
  if (!archive) return out;
  auto workbook = read_zip_text(*archive, "xl/workbook.xml");
  auto rels = read_zip_text(*archive, "xl/_rels/workbook.xml.rels");
  if (!workbook || !rels) return out;
  std::unordered_map<std::string, std::string> targets;
  walk_tags(*rels, [&](std::string_view name, const sheets::XmlAttrs& a) {
    if (name != "Relationship") return;
    const char* id = a.get("Id");
    const char* target = a.get("Target");
    if (id && target) targets[id] = target;
  });
  std::vector<std::pair<std::string, std::string>> pairs;
  walk_tags(*workbook, [&](std::string_view name, const sheets::XmlAttrs& a) {
    if (name != "sheet") return;
    const char* n = a.get("name");
    const char* id = a.get("r:id");
    if (n && id) pairs.emplace_back(n, id);
  });
  for (const auto& [sheet, id] : pairs) {
    auto it = targets.find(id);
    if (it == targets.end()) continue;
    const std::string& target = it->second;
    const std::string part = !target.empty() && target.front() == '/' ? target.substr(1) : fmt::format("xl/{}", target);
    auto text = read_zip_text(*archive, part);
    if (!text) continue;
    HiddenCells hidden;
    walk_tags(*text, [&](std::string_view name, const sheets::XmlAttrs& a) {
      const char* flag = a.get("hidden");
      if (!flag || (std::string_view(flag) != "1" && std::string_view(flag) != "true")) return;
      if (name == "row") {
        if (auto r = read_u32(a.get("r"))) hidden.rows.push_back(*r);
      } else if (name == "col") {
        auto min = read_u32(a.get("min"));
        auto max = read_u32(a.get("max"));
        if (!min || !max) return;
        const std::uint64_t end = std::min<std::uint64_t>(*max, static_cast<std::uint64_t>(*min) + 64);
        for (std::uint64_t c = *min; c <= end; ++c)
          hidden.columns.push_back(column_letter(static_cast<std::uint32_t>((c == 0 ? 1 : c) - 1)));
      }
    });
    out[sheet] = std::move(hidden);
  }
  return out;
}

}  // namespace

std::pair<nlohmann::json, std::uint64_t> duplicate_rows(const Table& table) {
  std::unordered_map<std::string, std::uint32_t> first_seen;
  nlohmann::json pairs = nlohmann::json::array();
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const auto& row = table.rows[i];
    bool blank = true;
    for (const auto& c : row)
      if (!c.is_empty()) blank = false;
    if (blank) continue;
    const auto r = static_cast<std::uint32_t>(table.first_data_row + i);
    std::string key;
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (j) key += '\x01';
      key += row[j].to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    auto [it, inserted] = first_seen.emplace(std::move(key), r);
    if (inserted) continue;
    ++count;
    if (pairs.size() < 20) pairs.push_back(nlohmann::json{{"row", r}, {"same_as", it->second}});
  }
  return {std::move(pairs), count};
}

nlohmann::json describe_table(const Table& table, std::uint64_t formulas, const std::vector<std::string>& merged,
                              const HiddenCells* hidden) {
  nlohmann::json columns = nlohmann::json::array();
  for (std::size_t j = 0; j < table.headers.size(); ++j) {
    std::vector<const Cell*> sample_rows;
    for (std::size_t i = 0; i < table.rows.size() && i < 200; ++i) sample_rows.push_back(&table.rows[i][j]);
    std::size_t non_empty = 0;
    nlohmann::json sample = nlohmann::json::array();
    for (const auto& row : table.rows) {
      if (row[j].is_empty()) continue;
      ++non_empty;
      if (sample.size() < 3) sample.push_back(row[j].to_json());
    }
    columns.push_back(nlohmann::json{{"header", table.headers[j]},
                                     {"letter", column_letter(static_cast<std::uint32_t>(table.start_col + j))},
                                     {"non_empty", non_empty},
                                     {"sample", std::move(sample)},
                                     {"type", column_type(sample_rows)}});
  }
  nlohmann::json out = nlohmann::json::object();
  out["column_info"] = std::move(columns);
  out["columns"] = table.headers.size();
  out["first_data_row"] = table.first_data_row;
  out["formulas"] = formulas;
  out["header_row"] = table.header_row;
  out["is_empty"] = table.headers.empty() && table.rows.empty();
  out["name"] = table.sheet;
  out["rows"] = table.rows.size();
  out["start_cell"] = fmt::format("{}{}", column_letter(table.start_col), table.header_row);
  if (!merged.empty()) out["merged_cells"] = merged;
  if (hidden) {
    if (!hidden->rows.empty()) {
      const std::size_t listed = std::min<std::size_t>(50, hidden->rows.size());
      out["hidden_rows"] = std::vector<std::uint32_t>(hidden->rows.begin(), hidden->rows.begin() + static_cast<std::ptrdiff_t>(listed));
      out["hidden_rows_count"] = hidden->rows.size();
    }
    if (!hidden->columns.empty()) out["hidden_columns"] = hidden->columns;
  }
  auto [pairs, count] = duplicate_rows(table);
  if (count > 0) {
    out["duplicate_rows"] = std::move(pairs);
    out["duplicate_rows_count"] = count;
  }
  return out;
}

std::expected<nlohmann::json, std::string> xlsx_inspect(const nlohmann::json& args) {
  auto input = detail::input_file(args);
  if (!input) return std::unexpected(input.error());
  const std::filesystem::path& file = input->path;
  const std::string& shown = input->shown;

  nlohmann::json out = nlohmann::json::object();
  out["path"] = shown;
  if (is_csv(file)) {
    auto grid = load_grid(file, std::nullopt);
    if (!grid) return std::unexpected(grid.error());
    auto table = build_table(std::move(*grid), std::nullopt);
    out["format"] = "csv";
    out["sheet_names"] = nlohmann::json::array({"CSV"});
    out["sheets"] = nlohmann::json::array({describe_table(*table, 0, {}, nullptr)});
    return out;
  }
  auto book = open_workbook(file);
  if (!book) return std::unexpected(book.error());
  const std::vector<std::string> names = book->sheet_names();
  const auto hidden = hidden_cells_map(file);
  std::unordered_map<std::string, std::vector<std::string>> merged;
  if (book->format() == sheets::Format::Xlsx) {
    for (const auto& name : names) {
      std::vector<std::string> list;
      if (auto regions = book->merged_regions(name)) {
        for (const auto& r : *regions) {
          if (list.size() == 30) break;
          list.push_back(fmt::format("{}{}:{}{}", column_letter(r.first_col), r.first_row + 1ull,
                                     column_letter(r.last_col), r.last_row + 1ull));
        }
      }
      merged[name] = std::move(list);
    }
  }
  nlohmann::json sheets = nlohmann::json::array();
  for (const auto& name : names) {
    auto grid = read_sheet_grid(*book, name);
    if (!grid) {
      sheets.push_back(nlohmann::json{{"error", grid.error()}, {"name", name}});
      continue;
    }
    std::uint64_t formulas = 0;
    if (auto list = read_sheet_formulas(*book, name)) formulas = list->size();
    auto table = build_table(std::move(*grid), std::nullopt);
    static const std::vector<std::string> no_merged;
    auto m = merged.find(name);
    auto h = hidden.find(name);
    sheets.push_back(describe_table(*table, formulas, m == merged.end() ? no_merged : m->second,
                                    h == hidden.end() ? nullptr : &h->second));
  }
  out["format"] = "xlsx";
  out["sheet_names"] = names;
  out["sheets"] = std::move(sheets);
  return out;
}

}  // namespace velora_tools::xlsx_tools
