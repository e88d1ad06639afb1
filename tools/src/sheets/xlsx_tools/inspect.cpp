// xlsx_inspect: a description of every sheet (header row, columns and their kinds, formulas,
// merged and hidden cells, repeated rows) without the data itself.

#include <unordered_map>

#include <xxhash.h>

#include <fmt/format.h>

#include "sheets/package.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "sheets/xlsx_tools/recalculation.hpp"
#include "sheets/xlsx_tools/text_util.hpp"

namespace velora_tools::xlsx_tools {

namespace {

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

// Hidden rows and columns from the sheet's start tags (rows and column ranges marked hidden).
void note_hidden(HiddenCells& hidden, std::string_view name, const char** attributes) {
  const sheets::XmlAttrs a{attributes};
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
}

}  // namespace

namespace {

// A cell's value in the form that decides whether two rows repeat each other: two cells count as
// the same exactly when their JSON values (as the answers show them) are the same. Dates and
// errors are shown as text, so they are written as text here too.
void append_value_key(std::string& key, const Cell& cell) {
  auto put_text = [&](std::string_view text) {
    const auto n = static_cast<std::uint64_t>(text.size());
    key += 'T';
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(text);
  };
  switch (cell.kind()) {
    case Cell::Kind::Empty: key += 'Z'; return;
    case Cell::Kind::Number: {
      const nlohmann::json v = cell.to_json();  // integers plainly, others rounded; no heap
      if (v.is_null()) {
        key += 'Z';
      } else if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        key += 'I';
        key.append(reinterpret_cast<const char*>(&i), sizeof i);
      } else {
        const double d = v.get<double>();
        key += 'F';
        key.append(reinterpret_cast<const char*>(&d), sizeof d);
      }
      return;
    }
    case Cell::Kind::Text: put_text(cell.as_text()); return;
    case Cell::Kind::Bool: key += cell.as_bool() ? 'Y' : 'N'; return;
    case Cell::Kind::DateTime: {
      // format_datetime's text, written here without a heap string for the usual years.
      const CellDateTime d = cell.as_date_time();
      if (d.year < 0 || d.year > 9999 || d.month > 99 || d.day > 99 || d.seconds >= 100 * 3600 || d.is_time_of_day()) {
        put_text(format_datetime(d));
        return;
      }
      char text[19];
      auto two = [&](std::size_t at, unsigned v) {
        text[at] = static_cast<char>('0' + v / 10);
        text[at + 1] = static_cast<char>('0' + v % 10);
      };
      two(0, static_cast<unsigned>(d.year) / 100);
      two(2, static_cast<unsigned>(d.year) % 100);
      text[4] = '-';
      two(5, d.month);
      text[7] = '-';
      two(8, d.day);
      if (d.seconds == 0) {
        put_text(std::string_view(text, 10));
        return;
      }
      text[10] = 'T';
      two(11, d.seconds / 3600);
      text[13] = ':';
      two(14, (d.seconds / 60) % 60);
      text[16] = ':';
      two(17, d.seconds % 60);
      put_text(std::string_view(text, 19));
      return;
    }
    case Cell::Kind::Error: put_text("#" + std::string(cell.error_name())); return;
  }
}

void row_key(std::string& key, const Row& row) {
  key.clear();
  for (const auto& c : row) append_value_key(key, c);
}

}  // namespace

std::pair<nlohmann::json, std::uint64_t> duplicate_rows(const Table& table) {
  // Rows by the hash of their values (an open table, no node per row); rows with the same hash are
  // compared by their values. Every row kept has a key of its own, so at most one can match.
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t row = UINT32_MAX;  // index into table.rows; UINT32_MAX: free
  };
  std::size_t capacity = 16;
  while (capacity < table.rows.size() * 2) capacity *= 2;
  std::vector<Slot> first_seen(capacity);
  const std::size_t mask = capacity - 1;
  nlohmann::json pairs = nlohmann::json::array();
  std::uint64_t count = 0;
  std::string key, other;
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const auto& row = table.rows[i];
    bool blank = true;
    for (const auto& c : row)
      if (!c.is_empty()) blank = false;
    if (blank) continue;
    row_key(key, row);
    const std::uint64_t hash = XXH3_64bits(key.data(), key.size());
    std::optional<std::uint32_t> same;
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    for (; first_seen[at].row != UINT32_MAX; at = (at + 1) & mask) {
      if (first_seen[at].hash != hash) continue;
      row_key(other, table.rows[first_seen[at].row]);
      if (other == key) {
        same = first_seen[at].row;
        break;
      }
    }
    if (!same) {
      first_seen[at] = Slot{hash, static_cast<std::uint32_t>(i)};
      continue;
    }
    ++count;
    const auto r = static_cast<std::uint32_t>(table.first_data_row + i);
    if (pairs.size() < 20)
      pairs.push_back(nlohmann::json{{"row", r}, {"same_as", static_cast<std::uint32_t>(table.first_data_row + *same)}});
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
  if (std::string note = detail::uncomputed_columns_note(table); !note.empty()) out["note"] = std::move(note);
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
  const bool xlsx = book->format() == sheets::Format::Xlsx;
  nlohmann::json sheets = nlohmann::json::array();
  for (const auto& name : names) {
    // One pass over the sheet gathers its values, formulas, merged ranges and hidden rows and columns.
    std::uint64_t formulas = 0;
    const sheets::FormulaSink count_formulas = [&](std::uint32_t row, std::uint32_t col, std::string&& text) {
      if (row < kSheetRows && col < kSheetCols && !text.empty()) ++formulas;
    };
    std::vector<sheets::MergedRegion> regions;
    HiddenCells hidden;
    const sheets::TagSink tags = [&](std::string_view tag, const char** attributes) {
      note_hidden(hidden, tag, attributes);
    };
    sheets::SheetPass also;
    also.formulas = &count_formulas;
    if (xlsx) {
      also.merged = &regions;
      also.tags = &tags;
    }
    auto grid = read_sheet_grid(*book, name, also);
    if (!grid) {
      sheets.push_back(nlohmann::json{{"error", grid.error()}, {"name", name}});
      continue;
    }
    std::vector<std::string> merged;
    for (const auto& r : regions) {
      if (merged.size() == 30) break;
      merged.push_back(fmt::format("{}{}:{}{}", column_letter(r.first_col), r.first_row + 1ull,
                                   column_letter(r.last_col), r.last_row + 1ull));
    }
    auto table = build_table(std::move(*grid), std::nullopt);
    sheets.push_back(describe_table(*table, formulas, merged, xlsx ? &hidden : nullptr));
  }
  out["format"] = "xlsx";
  out["sheet_names"] = names;
  out["sheets"] = std::move(sheets);
  return out;
}

}  // namespace velora_tools::xlsx_tools
