// docx_edit: operations read and checked in full, the main document rewritten once, new content
// appended before the body's closing section properties, the old file moved to the backup store,
// and the package written with every other part copied as stored.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "files/filetools_common.hpp"
#include "runtime/core_text.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/docx_tools.hpp"
#include "velora_tools/workspace.hpp"
#include "word/xml_scan.hpp"

namespace velora_tools::docx_tools {

using json = nlohmann::json;
namespace fd = velora_tools::filetools_detail;

namespace {

using velora_tools::args::member;

std::optional<std::string> optional_string(const json& op, const char* key) {
  const json* v = member(op, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

bool optional_bool(const json& op, const char* key, bool fallback) {
  const json* v = member(op, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

int level_of(const json* value) {
  if (!value) return 1;
  long long n = -1;
  if (value->is_number_unsigned()) n = static_cast<long long>(std::min<std::uint64_t>(value->get<std::uint64_t>(), 3));
  else if (value->is_number_integer()) n = value->get<long long>();
  if (n < 0) return 1;
  return static_cast<int>(std::clamp<long long>(n, 1, 3));
}

// Where appended content goes: before the body's own section properties, else before </w:body>.
class BodyEnd : public xml::Handler {
 public:
  int depth = 0;
  int body_depth = -1;
  std::optional<std::size_t> sect_pr;
  std::optional<std::size_t> body_end;
  void start(std::string_view name, const xml::Attrs&, std::size_t begin, std::size_t, bool empty) override {
    ++depth;
    if (name == "w:body" && body_depth < 0) body_depth = depth;
    else if (name == "w:sectPr" && body_depth >= 0 && depth == body_depth + 1 && !body_end) sect_pr = begin;
    (void)empty;
  }
  void end(std::string_view name, std::size_t begin, std::size_t length) override {
    if (name == "w:body" && depth == body_depth && length > 0 && !body_end) body_end = begin;
    --depth;
  }
};

}  // namespace

std::expected<dispatch::FileChange, std::string> docx_edit(const json& args, const cancel::CancelGuardPtr& guard) {
  auto given = args::string_arg(args, "path");
  if (!given) return std::unexpected(given.error());
  auto path = args::absolute(*given);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  const auto status = std::filesystem::status(*path, ec);
  if (!std::filesystem::is_regular_file(status)) {
    // A pipe or a device is there, only not a document: it is said to be what it is.
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status))
      return std::unexpected(workspace::not_a_file_text(fd::path_text(*path)));
    return std::unexpected(fmt::format("Документ не найден: {}", fd::path_text(*path)));
  }
  const json* operations = member(args, "operations");
  if (!operations || !operations->is_array() || operations->empty())
    return std::unexpected(std::string("Нужен непустой массив operations"));
  std::filesystem::path output = *path;
  if (const json* o = member(args, "output"); o && o->is_string() && !core_text::trim_ws(o->get<std::string>()).empty()) {
    auto abs = args::absolute(o->get<std::string>());
    if (!abs) return std::unexpected(abs.error());
    output = *abs;
  }
  auto package = load_package(*path);
  if (!package) return std::unexpected(package.error());

  EditPlan plan;
  std::vector<std::string> fragments;
  // Each operation as the answer names it, and what of the plan it made, to tell afterwards
  // whether it changed anything.
  struct Step {
    enum Kind { replace, fill, insert, remove, append } kind;
    std::string line;
    std::size_t first = 0, count = 0;  // its replacements, or its insert or delete
    std::size_t keys = 0;              // a fill's
  };
  std::vector<Step> steps;
  std::size_t number = 0;
  for (const auto& op : *operations) {
    ++number;
    const json* name_value = member(op, "op");
    if (!name_value || !name_value->is_string()) return std::unexpected(fmt::format("Операция {}: нет поля op", number));
    const std::string name = name_value->get<std::string>();
    if (name == "replace") {
      auto find = args::string_arg(op, "find");
      if (!find) return std::unexpected(find.error());
      Replacement r{*find, optional_string(op, "replace").value_or(""), optional_bool(op, "ignore_case", false)};
      steps.push_back({Step::replace, fmt::format("replace «{}» → «{}»", r.find, r.replace), plan.replacements.size(), 1});
      plan.replacements.push_back(std::move(r));
    } else if (name == "fill") {
      const json* values = member(op, "values");
      if (!values || !values->is_object())
        return std::unexpected(std::string("fill: нужен объект values {плейсхолдер: значение}"));
      steps.push_back({Step::fill, {}, plan.replacements.size(), values->size(), values->size()});
      // nlohmann's object keeps its keys in byte order.
      for (const auto& [key, value] : values->items()) plan.replacements.push_back({key, value_text(value), false});
    } else if (name == "append_paragraph") {
      auto text = args::string_arg(op, "text");
      if (!text) return std::unexpected(text.error());
      fragments.push_back(paragraphs_xml(*text, optional_string(op, "style"), optional_bool(op, "bold", false)));
      steps.push_back({Step::append, "append_paragraph"});
    } else if (name == "append_heading") {
      auto text = args::string_arg(op, "text");
      if (!text) return std::unexpected(text.error());
      const int level = level_of(member(op, "level"));
      fragments.push_back(paragraph_xml(*text, "Heading" + std::to_string(level), false));
      steps.push_back({Step::append, fmt::format("append_heading {}", level)});
    } else if (name == "append_table") {
      const json* rows_value = member(op, "rows");
      auto rows = table_rows(rows_value ? *rows_value : json());
      if (!rows) return std::unexpected(rows.error());
      fragments.push_back(table_xml(*rows, optional_bool(op, "header", true)));
      steps.push_back({Step::append, fmt::format("append_table: {} строк", rows->size())});
    } else if (name == "append_blocks") {
      json blocks;
      if (auto source = optional_string(op, "source")) {
        auto read = source_blocks(*source);
        if (!read) return std::unexpected(fmt::format("Операция {}: {}", number, read.error()));
        blocks = std::move(*read);
      } else {
        const json* b = member(op, "blocks");
        if (!b || !b->is_array() || b->empty())
          return std::unexpected(fmt::format(
              "Операция {}: append_blocks нужен непустой массив blocks — как у create_docx — или source с путём к .md",
              number));
        blocks = *b;
      }
      auto xml = blocks_xml(blocks);
      if (!xml) return std::unexpected(fmt::format("Операция {}: {}", number, xml.error()));
      fragments.push_back(std::move(*xml));
      steps.push_back({Step::append, fmt::format("append_blocks: {} блоков", blocks.size())});
    } else if (name == "insert_after") {
      auto anchor = args::string_arg(op, "anchor_text");
      if (!anchor) return std::unexpected(anchor.error());
      auto text = args::string_arg(op, "text");
      if (!text) return std::unexpected(text.error());
      steps.push_back({Step::insert, fmt::format("insert_after «{}»", *anchor), plan.inserts.size(), 1});
      plan.inserts.emplace_back(*anchor, paragraphs_xml(*text, optional_string(op, "style"), false));
    } else if (name == "delete_paragraph") {
      auto contains = args::string_arg(op, "contains");
      if (!contains) return std::unexpected(contains.error());
      steps.push_back({Step::remove, fmt::format("delete_paragraph «{}»", *contains), plan.deletes.size(), 1});
      plan.deletes.push_back(*contains);
    } else {
      return std::unexpected(fmt::format(
          "Операция {}: «{}» неизвестна: replace, fill, append_paragraph, append_heading, append_table, "
          "append_blocks, insert_after, delete_paragraph",
          number, name));
    }
  }

  for (const auto& f : fragments) append_blocks(plan.appended, f);
  // One pass puts the new content in and tells which replaced texts are still there; only a
  // document it cannot settle (its body somewhere odd) is read again.
  auto rewritten = rewrite_document(package->document_xml, plan);
  if (!rewritten) return std::unexpected(rewritten.error());
  std::string xml = std::move(rewritten->xml);
  if (!fragments.empty() && !rewritten->appended) {
    BodyEnd where;
    (void)xml::scan(xml, where);  // the rewrite has just read it whole
    const std::optional<std::size_t> at = where.sect_pr ? where.sect_pr : where.body_end;
    if (!at) return std::unexpected(std::string("В документе нет тела (w:body)"));
    xml.insert(*at, std::string(table_gap(std::string_view(xml).substr(0, *at), plan.appended)) + plan.appended);
  }

  // A find text is not found when the document never had it, or when it is still in the document
  // outside what the replacements wrote: one met only inside its own replacement was replaced
  // everywhere.
  const auto left = [&](std::size_t i) { return i < rewritten->left.size() && rewritten->left[i]; };
  std::vector<bool> still(plan.replacements.size(), false);
  if (rewritten->still_found) {
    for (std::size_t i = 0; i < plan.replacements.size(); ++i) still[i] = (*rewritten->still_found)[i] && left(i);
  } else if (auto body = parse_blocks(xml)) {
    for (std::size_t i = 0; i < plan.replacements.size(); ++i) {
      const auto& r = plan.replacements[i];
      if (r.find.empty() || !left(i)) continue;
      bool present = false;
      for (const auto& block : body->blocks) {
        if (const auto* p = std::get_if<Paragraph>(&block)) present = p->text.find(r.find) != std::string::npos;
        else
          for (const auto& row : std::get<Table>(block).rows)
            for (const auto& cell : row) present = present || cell.find(r.find) != std::string::npos;
        if (present) break;
      }
      still[i] = present;
    }
  }
  json not_found = json::array();
  for (std::size_t i = 0; i < plan.replacements.size(); ++i) {
    const bool met = rewritten->replaced_by[i] > 0 || rewritten->same_by[i] > 0 || rewritten->replaced_in_deleted[i];
    if (!plan.replacements[i].find.empty() && (!met || still[i])) not_found.push_back(plan.replacements[i].find);
  }

  // An operation that changed nothing is not reported as done: it is named in a sentence, and when
  // none changed anything the document and the backup store are left alone.
  json applied = json::array();
  std::vector<std::string> idle;
  for (const Step& step : steps) {
    std::uint64_t met = 0;
    switch (step.kind) {
      case Step::replace:
      case Step::fill:
        for (std::size_t k = 0; k < step.count; ++k) met += rewritten->replaced_by[step.first + k] > 0;
        break;
      case Step::insert: met = rewritten->inserted_by[step.first]; break;
      case Step::remove: met = rewritten->deleted_by[step.first]; break;
      case Step::append: met = 1; break;
    }
    if (met > 0) {
      applied.push_back(step.kind == Step::fill ? fmt::format("fill: {} полей", met) : step.line);
      continue;
    }
    // What it met went with a paragraph the edit deleted, or already was what it would have written.
    bool deleted = false, same = false;
    if (step.kind == Step::insert) deleted = rewritten->anchored_in_deleted[step.first];
    if (step.kind == Step::replace || step.kind == Step::fill) {
      for (std::size_t k = 0; k < step.count; ++k) {
        deleted = deleted || rewritten->replaced_in_deleted[step.first + k];
        same = same || rewritten->same_by[step.first + k] > 0;
      }
    }
    switch (step.kind) {
      case Step::replace:
      case Step::insert:
        if (deleted) idle.push_back(fmt::format("{}: абзацы с этим текстом удалены этой же правкой", step.line));
        else if (same) idle.push_back(fmt::format("{}: замена совпадает с найденным текстом, менять нечего", step.line));
        else if (step.kind == Step::replace) idle.push_back(fmt::format("{}: текста нет в документе", step.line));
        else idle.push_back(fmt::format("{}: нет абзаца с этим текстом", step.line));
        break;
      case Step::fill:
        idle.push_back(step.keys == 0 ? std::string("fill: в values нет полей")
                       : deleted      ? std::string("fill: абзацы с этими полями удалены этой же правкой")
                       : same         ? std::string("fill: значения совпадают с текстом полей, менять нечего")
                                      : fmt::format("fill: ни одного из {} полей нет в документе", step.keys));
        break;
      case Step::remove: idle.push_back(fmt::format("{}: нет абзаца вне таблиц с этим текстом", step.line)); break;
      case Step::append: break;
    }
  }
  const auto joined = [&] {
    std::string out;
    for (const auto& line : idle) out += (out.empty() ? "" : "; ") + line;
    return out;
  };

  json result = json::object();
  result["blocks_appended"] = fragments.size();
  result["not_found"] = std::move(not_found);
  result["paragraphs_deleted"] = rewritten->paragraphs_deleted;
  result["paragraphs_inserted"] = rewritten->paragraphs_inserted;
  result["replacements_made"] = rewritten->replacements_made;
  result["source"] = fd::path_text(*path);
  if (applied.empty()) {
    result["applied"] = std::move(applied);
    result["note"] = fmt::format("Документ не изменён — ни одна операция ничего не изменила: {}. Ничего не записано, "
                                 "резервная копия не создана",
                                 joined());
    dispatch::FileChange unchanged{fd::path_text(output), std::nullopt, std::move(result)};
    unchanged.written = false;
    return unchanged;
  }
  if (!idle.empty()) result["note"] = fmt::format("Эти операции ничего не изменили: {}", joined());
  result["applied"] = std::move(applied);

  // The new package is written beside the target first: the old file goes to the backup store only
  // once the new one is complete, and a failed write leaves the document where it was.
  if (auto made = args::ensure_parent(output); !made) return std::unexpected(made.error());
  const bool removed = rewritten->paragraphs_deleted > 0;
  // The temporary is flushed by replace_file_named before it is renamed into place: once is enough.
  auto backup_id = fd::replace_file_named(output, "docx_edit", [&](const std::filesystem::path& temp) {
    return save_package(*package, std::move(xml), *path, temp, removed, zip::Flush::by_caller, guard);
  }, std::nullopt, guard);
  if (!backup_id) return std::unexpected(backup_id.error());

  return dispatch::FileChange{fd::path_text(output), *backup_id, std::move(result)};
}

}  // namespace velora_tools::docx_tools
