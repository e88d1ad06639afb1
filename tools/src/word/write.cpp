// New Word documents: the writers of paragraphs, lists and tables shared with the editing tool,
// the Markdown source reader and create_docx.

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "backup/backup_detail.hpp"
#include "files/filetools_common.hpp"
#include "velora_tools/workspace.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/docx_tools.hpp"
#include "velora_tools/zip_package.hpp"
#include "word/text.hpp"

namespace velora_tools::docx_tools {

using json = nlohmann::json;
namespace fd = velora_tools::filetools_detail;

namespace {

constexpr const char* kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr const char* kMainNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

std::string content_types() {
  return std::string(kDecl) +
         R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)"
         R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
         R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
         R"(</Types>)";
}

std::string package_rels() {
  return std::string(kDecl) +
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
         R"(</Relationships>)";
}

std::string document_rels() {
  return std::string(kDecl) +
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
         R"(</Relationships>)";
}

std::string heading_style(int n, int before, int after, int size) {
  return fmt::format(
      R"(<w:style w:type="paragraph" w:styleId="Heading{0}"><w:name w:val="heading {0}"/><w:basedOn w:val="Normal"/><w:qFormat/>)"
      R"(<w:pPr><w:keepNext/><w:spacing w:before="{1}" w:after="{2}"/><w:outlineLvl w:val="{3}"/></w:pPr>)"
      R"(<w:rPr><w:b/><w:sz w:val="{4}"/><w:szCs w:val="{4}"/></w:rPr></w:style>)",
      n, before, after, n - 1, size);
}

std::string styles_xml() {
  return std::string(kDecl) + "<w:styles xmlns:w=\"" + kMainNs + "\">" +
         R"(<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:cs="Calibri"/>)"
         R"(<w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="ru-RU"/></w:rPr></w:rPrDefault>)"
         R"(<w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="276" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>)"
         R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>)"
         R"(<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/><w:basedOn w:val="Normal"/><w:qFormat/>)"
         R"(<w:pPr><w:spacing w:after="240"/><w:jc w:val="center"/></w:pPr><w:rPr><w:b/><w:sz w:val="36"/><w:szCs w:val="36"/></w:rPr></w:style>)" +
         heading_style(1, 360, 120, 30) + heading_style(2, 240, 80, 26) + heading_style(3, 200, 60, 24) +
         R"(<w:style w:type="paragraph" w:styleId="ListBullet"><w:name w:val="List Bullet"/><w:basedOn w:val="Normal"/>)"
         R"(<w:pPr><w:ind w:left="720" w:hanging="360"/></w:pPr></w:style>)"
         "</w:styles>";
}

std::string document_frame(std::string_view body) {
  return std::string(kDecl) + "<w:document xmlns:w=\"" + kMainNs + "\"><w:body>" + std::string(body) +
         R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1134" w:right="850" w:bottom="1134" w:left="1701" w:header="708" w:footer="708" w:gutter="0"/></w:sectPr>)"
         "</w:body></w:document>";
}

// A non-negative JSON integer clamped to 1..3; anything else is 1.
int clamp_level(const json* value) {
  if (!value) return 1;
  long long n = -1;
  if (value->is_number_unsigned()) n = static_cast<long long>(std::min<std::uint64_t>(value->get<std::uint64_t>(), 3));
  else if (value->is_number_integer()) n = value->get<long long>();
  if (n < 0) return 1;
  return static_cast<int>(std::clamp<long long>(n, 1, 3));
}

using velora_tools::args::member;

}  // namespace

std::string value_text(const json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string paragraph_xml(std::string_view text, const std::optional<std::string>& style, bool bold) {
  std::string out = "<w:p>";
  if (style) out += "<w:pPr><w:pStyle w:val=\"" + xml_escape(*style) + "\"/></w:pPr>";
  out += "<w:r>";
  if (bold) out += "<w:rPr><w:b/></w:rPr>";
  out += "<w:t xml:space=\"preserve\">" + xml_escape(text) + "</w:t></w:r></w:p>";
  return out;
}

std::string paragraphs_xml(std::string_view text, const std::optional<std::string>& style, bool bold) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    out += paragraph_xml(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start), style, bold);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string table_xml(const std::vector<std::vector<std::string>>& rows, bool header) {
  std::size_t columns = 1;
  for (const auto& r : rows) columns = std::max(columns, r.size());
  std::string out = R"(<w:tbl><w:tblPr><w:tblW w:w="0" w:type="auto"/><w:tblBorders>)";
  for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"})
    out += fmt::format(R"(<w:{} w:val="single" w:sz="4" w:space="0" w:color="auto"/>)", side);
  out += R"(</w:tblBorders><w:tblLook w:val="04A0"/></w:tblPr><w:tblGrid>)";
  for (std::size_t c = 0; c < columns; ++c) out += R"(<w:gridCol w:w="2400"/>)";
  out += "</w:tblGrid>";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    out += "<w:tr>";
    for (std::size_t c = 0; c < columns; ++c) {
      out += R"(<w:tc><w:tcPr><w:tcW w:w="2400" w:type="dxa"/></w:tcPr>)";
      out += paragraphs_xml(c < rows[r].size() ? rows[r][c] : std::string(), std::nullopt, header && r == 0);
      out += "</w:tc>";
    }
    out += "</w:tr>";
  }
  out += "</w:tbl>";
  return out;
}

std::expected<std::vector<std::vector<std::string>>, std::string> table_rows(const json& value) {
  if (!value.is_array() || value.empty())
    return std::unexpected(std::string("Нужен массив rows (строки таблицы как массивы ячеек)"));
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : value) {
    if (!r.is_array()) return std::unexpected(std::string("Каждая строка таблицы — массив ячеек"));
    std::vector<std::string> cells;
    for (const auto& c : r) cells.push_back(value_text(c));
    rows.push_back(std::move(cells));
  }
  return rows;
}

std::string_view table_gap(std::string_view before, std::string_view next) {
  const auto end = before.find_last_not_of(" \t\r\n");
  before = before.substr(0, end == std::string_view::npos ? 0 : end + 1);
  const auto start = next.find_first_not_of(" \t\r\n");
  next.remove_prefix(start == std::string_view::npos ? next.size() : start);
  const bool table_next = next.starts_with("<w:tbl>") || next.starts_with("<w:tbl ");
  return before.ends_with("</w:tbl>") && table_next ? std::string_view("<w:p/>") : std::string_view();
}

void append_blocks(std::string& out, std::string_view fragment) {
  out += table_gap(out, fragment);
  out += fragment;
}

std::expected<std::string, std::string> blocks_xml(const json& blocks) {
  std::string out;
  std::size_t number = 0;
  for (const auto& block : blocks) {
    ++number;
    const json* type = member(block, "type");
    const std::string kind = type && type->is_string() ? type->get<std::string>() : "paragraph";
    if (kind == "table") {
      const json* rows_value = member(block, "rows");
      auto rows = table_rows(rows_value ? *rows_value : json());
      if (!rows) return std::unexpected(rows.error());
      const json* header = member(block, "header");
      append_blocks(out, table_xml(*rows, !(header && header->is_boolean()) || header->get<bool>()));
    } else if (kind == "heading") {
      const json* text = member(block, "text");
      out += paragraph_xml(value_text(text ? *text : json()), "Heading" + std::to_string(clamp_level(member(block, "level"))),
                           false);
    } else if (kind == "bullets" || kind == "numbered") {
      const json* items = member(block, "items");
      if (!items || !items->is_array()) return std::unexpected(fmt::format("Блок {}: списку нужен массив items", number));
      std::size_t i = 0;
      for (const auto& item : *items) {
        ++i;
        const std::string marker = kind == "bullets" ? std::string("•") : fmt::format("{}.", i);
        out += paragraph_xml(fmt::format("{}\t{}", marker, value_text(item)), std::string("ListBullet"), false);
      }
    } else if (kind == "paragraph") {
      const json* text = member(block, "text");
      const json* bold = member(block, "bold");
      out += paragraphs_xml(value_text(text ? *text : json()), std::nullopt, bold && bold->is_boolean() && bold->get<bool>());
    } else {
      return std::unexpected(
          fmt::format("Блок {}: тип «{}» неизвестен: heading, paragraph, bullets, numbered, table", number, kind));
    }
  }
  return out;
}

// ---- Markdown sources ----

std::string inline_text(std::string_view in) {
  std::string s(in);
  for (std::string_view mark : {std::string_view("**"), std::string_view("__"), std::string_view("`")}) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      if (s.compare(i, mark.size(), mark) == 0) {
        i += mark.size();
      } else {
        out += s[i++];
      }
    }
    s = std::move(out);
  }
  return s;
}

json markdown_blocks(std::string_view source) {
  json blocks = json::array();
  std::vector<std::string> para;
  std::optional<std::string> list_kind;
  json list_items = json::array();
  json table = json::array();
  bool header = false;

  const auto flush_para = [&] {
    if (para.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < para.size(); ++i) joined += (i ? " " : "") + para[i];
    const std::string p = text::trimmed(joined);
    bool bold = false;
    if (p.size() >= 5) {
      for (std::string_view m : {std::string_view("**"), std::string_view("__")}) {
        if (p.compare(0, 2, m) == 0 && p.compare(p.size() - 2, 2, m) == 0) {
          const std::string_view inner = std::string_view(p).substr(2, p.size() - 4);
          if (inner.find("**") == std::string_view::npos) bold = true;
        }
      }
    }
    blocks.push_back({{"type", "paragraph"}, {"text", inline_text(p)}, {"bold", bold}});
    para.clear();
  };
  const auto flush_list = [&] {
    if (!list_kind) return;
    blocks.push_back({{"type", *list_kind}, {"items", list_items}});
    list_kind.reset();
    list_items = json::array();
  };
  const auto flush_table = [&] {
    if (!table.empty()) {
      blocks.push_back({{"type", "table"}, {"rows", table}, {"header", header}});
      table = json::array();
    }
    header = false;
  };

  std::size_t start = 0;
  while (start <= source.size()) {
    std::size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start == source.size()) break;
      nl = source.size();
    }
    std::string_view line = source.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string t = text::trimmed(line);

    if (!t.empty() && t[0] == '|') {
      flush_para();
      flush_list();
      std::string_view inner = t;
      while (!inner.empty() && inner.front() == '|') inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == '|') inner.remove_suffix(1);
      json cells = json::array();
      bool separator = true;
      std::size_t from = 0;
      for (;;) {
        const std::size_t bar = inner.find('|', from);
        const std::string cell = inline_text(text::trimmed(inner.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from)));
        if (cell.empty() || cell.find_first_not_of(" -:") != std::string::npos) separator = false;
        cells.push_back(cell);
        if (bar == std::string_view::npos) break;
        from = bar + 1;
      }
      if (separator) header = table.size() == 1;
      else table.push_back(std::move(cells));
      continue;
    }
    flush_table();
    if (t.empty()) {
      flush_para();
      flush_list();
      continue;
    }
    std::size_t hashes = 0;
    while (hashes < t.size() && t[hashes] == '#') ++hashes;
    if (hashes >= 1 && hashes <= 6 && hashes < t.size() && t[hashes] == ' ') {
      flush_para();
      flush_list();
      blocks.push_back({{"type", "heading"}, {"level", std::min<std::size_t>(hashes, 3)},
                        {"text", inline_text(text::trimmed(std::string_view(t).substr(hashes + 1)))}});
      continue;
    }
    std::optional<std::string> item_kind;
    std::string_view item;
    if (t.rfind("- ", 0) == 0 || t.rfind("* ", 0) == 0 || t.rfind("+ ", 0) == 0) {
      item_kind = "bullets";
      item = std::string_view(t).substr(2);
    } else if (t.rfind("• ", 0) == 0) {
      item_kind = "bullets";
      item = std::string_view(t).substr(std::string_view("• ").size());
    } else {
      std::size_t digits = 0;
      while (digits < t.size() && digits < 4 && t[digits] >= '0' && t[digits] <= '9') ++digits;
      if (digits >= 1 && digits <= 3 && digits + 1 < t.size() && (t[digits] == '.' || t[digits] == ')') &&
          t[digits + 1] == ' ') {
        item_kind = "numbered";
        item = std::string_view(t).substr(digits + 2);
      }
    }
    if (item_kind) {
      flush_para();
      if (list_kind && *list_kind != *item_kind) flush_list();
      if (!list_kind) list_kind = *item_kind;
      list_items.push_back(inline_text(text::trimmed(item)));
      continue;
    }
    if (list_kind && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      auto& last = list_items.back();
      last = last.get<std::string>() + " " + inline_text(t);
      continue;
    }
    flush_list();
    para.push_back(t);
  }
  flush_table();
  flush_para();
  flush_list();
  return blocks;
}

std::expected<json, std::string> source_blocks(std::string_view source) {
  auto path = args::absolute(source);
  if (!path) return std::unexpected(path.error());
  const std::string shown = fd::path_text(*path);
  std::error_code ec;
  const auto status = std::filesystem::status(*path, ec);
  if (ec || !std::filesystem::exists(status))
    return std::unexpected(fmt::format("source: файла {} нет — сначала запиши текст write_file", shown));
  const bool regular = std::filesystem::is_regular_file(status);
  if (regular) {
    const auto size = std::filesystem::file_size(*path, ec);
    if (!ec && size > 2'097'152) return std::unexpected(fmt::format("source: файл {} больше 2 МБ — раздели документ на части", shown));
  }
  std::string content;
  bool ok = regular;
  if (ok) {
    // Read through the folder the guard holds in a guarded call, as every reader reads.
    auto file = workspace::open_input(*path);
    if (!file && file.error().kind == workspace::InputFailure::Kind::refused) return std::unexpected(file.error().text);
    auto bytes = file ? fd::read_opened_file(*file, 2'097'152) : std::expected<std::string, std::string>(std::unexpected("-"));
    // A file that grew past the limit after the size check is still refused.
    if (!bytes && bytes.error().empty())
      return std::unexpected(fmt::format("source: файл {} больше 2 МБ — раздели документ на части", shown));
    ok = bytes.has_value();
    if (ok) content = std::move(*bytes);
  }
  if (!ok || !backup::detail::is_valid_utf8(content))
    return std::unexpected(fmt::format("source: {} — не текстовый файл в UTF-8", shown));
  json blocks = markdown_blocks(content);
  if (blocks.empty()) return std::unexpected(fmt::format("source: файл {} пустой", shown));
  return blocks;
}

// ---- create_docx ----

std::expected<dispatch::FileChange, std::string> create_docx(const json& args) {
  auto given = args::string_arg(args, "path");
  if (!given) return std::unexpected(given.error());
  auto path = args::absolute(*given);
  if (!path) return std::unexpected(path.error());
  if (auto made = args::ensure_parent(*path); !made) return std::unexpected(made.error());

  const json* title = member(args, "title");
  const json* paragraphs = member(args, "paragraphs");
  const json* source = member(args, "source");
  const json* blocks_arg = member(args, "blocks");
  json blocks;
  if (source && source->is_string()) {
    auto read = source_blocks(source->get<std::string>());
    if (!read) return std::unexpected(read.error());
    blocks = std::move(*read);
  } else if (blocks_arg && blocks_arg->is_array()) {
    blocks = *blocks_arg;
  } else if (!(paragraphs && paragraphs->is_array())) {
    return std::unexpected(std::string("Нужен массив paragraphs, blocks или source — путь к .md"));
  }

  std::string body;
  if (title && title->is_string()) body += paragraph_xml(title->get<std::string>(), std::string("Title"), false);
  if (paragraphs && paragraphs->is_array())
    for (const auto& p : *paragraphs) body += paragraphs_xml(value_text(p), std::nullopt, false);
  if (blocks.is_array()) {
    auto xml = blocks_xml(blocks);
    if (!xml) return std::unexpected(xml.error());
    body += *xml;
  }

  const std::vector<zip::NewEntry> entries = {{"[Content_Types].xml", content_types()},
                                              {"_rels/.rels", package_rels()},
                                              {"word/_rels/document.xml.rels", document_rels()},
                                              {"word/styles.xml", styles_xml()},
                                              {"word/document.xml", document_frame(body)}};
  auto backup_id = fd::replace_file_named(*path, "create_docx",
                                          [&](const std::filesystem::path& temp) { return zip::write(temp, entries); });
  if (!backup_id) return std::unexpected(backup_id.error());
  return dispatch::FileChange{fd::path_text(*path), *backup_id, nullptr};
}

}  // namespace velora_tools::docx_tools
