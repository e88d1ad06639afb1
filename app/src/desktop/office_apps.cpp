// Tools that drive office programs the user has open. Those programs are reached through Windows
// component automation, which Linux lacks: what runs here is argument checking, formula
// normalisation, backups of files a save would overwrite, and the comparison's output folder;
// the bridge then answers its fixed text.

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "velora_lib/com_bridge.hpp"
#include "velora_lib/excel_app.hpp"
#include "velora_lib/ui_automation.hpp"
#include "velora_lib/word_app.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/sheets/formula.hpp"

namespace velora_lib {

using nlohmann::json;
namespace fs = std::filesystem;

namespace com_bridge {

std::expected<json, std::string> call(std::string_view, const json&) { return std::unexpected(kComMessage); }

}  // namespace com_bridge

namespace {

constexpr const char* kOperationsText = "Нужен непустой массив operations";

json arg_or_null(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? json(nullptr) : *it;
}

bool has_operations(const json& args) {
  if (!args.is_object()) return false;
  auto it = args.find("operations");
  return it != args.end() && it->is_array() && !it->empty();
}

// A non-blank "output", trimmed and made absolute.
std::expected<std::optional<fs::path>, std::string> output_path(const json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("output");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return std::nullopt;
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  auto abs = velora_tools::args::absolute(std::string_view(s).substr(b, e - b + 1));
  if (!abs) return std::unexpected(abs.error());
  return std::optional<fs::path>(*abs);
}

// Saving through the bridge: back up what a save to an explicit output would overwrite first.
std::expected<json, std::string> save(const json& args, const char* operation, const char* resolve_method,
                                      const char* save_method, const char* key) {
  auto out = output_path(args);
  if (!out) return std::unexpected(out.error());
  if (!*out) return com_bridge::call(resolve_method, {{key, arg_or_null(args, key)}});
  if (auto b = velora_tools::backup::guard_copy(**out, operation); !b) return std::unexpected(b.error());
  json payload = args;
  if (payload.is_object()) payload["output"] = (*out)->string();
  return com_bridge::call(save_method, payload);
}

std::string rewritten(const std::string& formula) {
  return "=" + velora_tools::xlsx_tools::normalize_formula(formula);
}

bool formula_text(const json& v) {
  return v.is_string() && v.get_ref<const std::string&>().size() >= 2 && v.get_ref<const std::string&>()[0] == '=';
}

}  // namespace

namespace excel_app {

namespace {
constexpr std::array<std::string_view, 8> kTools = {"excel_open_books", "excel_read",  "excel_apply", "excel_pivot",
                                                    "excel_chart",      "excel_save",  "excel_print", "excel_close"};
}

bool handles(std::string_view name) { return std::find(kTools.begin(), kTools.end(), name) != kTools.end(); }

json normalize_operation(const json& op) {
  if (!op.is_object()) return op;
  json out = op;
  if (auto it = out.find("formula"); it != out.end() && it->is_string()) *it = rewritten(it->get<std::string>());
  if (auto it = out.find("value"); it != out.end() && formula_text(*it)) *it = rewritten(it->get<std::string>());
  if (auto it = out.find("rows"); it != out.end() && it->is_array())
    for (auto& row : *it)
      if (row.is_array())
        for (auto& cell : row)
          if (formula_text(cell)) cell = rewritten(cell.get<std::string>());
  return out;
}

std::expected<json, std::string> insure_book(const json& args) {
  return com_bridge::call("excel.book", {{"book", arg_or_null(args, "book")}});
}

std::expected<json, std::string> edit_in_book(const json& args) {
  auto book = insure_book(args);
  if (!book) return std::unexpected(book.error());
  return com_bridge::call("excel.edit", args);
}

std::expected<json, std::string> execute(std::string_view name, const json& args) {
  if (name == "excel_open_books") return com_bridge::call("excel.books", json::object());
  if (name == "excel_read") return com_bridge::call("excel.read", args);
  if (name == "excel_close") return com_bridge::call("excel.close", {{"book", arg_or_null(args, "book")}});
  if (name == "excel_print") return com_bridge::call("excel.print", args);
  if (name == "excel_pivot" || name == "excel_chart") return edit_in_book(args);
  if (name == "excel_apply") {
    if (!has_operations(args)) return std::unexpected(kOperationsText);
    json ops = json::array();
    for (const auto& op : args["operations"]) ops.push_back(normalize_operation(op));
    auto book = insure_book(args);
    if (!book) return std::unexpected(book.error());
    return com_bridge::call("excel.apply", {{"book", arg_or_null(args, "book")}, {"operations", ops}});
  }
  if (name == "excel_save") return save(args, "excel_save", "excel.resolve", "excel.save", "book");
  return std::unexpected(fmt::format("Неизвестный инструмент живого Excel: {}", name));
}

}  // namespace excel_app

namespace word_app {

namespace {
constexpr std::array<std::string_view, 6> kTools = {"word_open_docs", "word_read",    "word_edit",
                                                    "word_save",      "word_compare", "word_print"};

std::expected<json, std::string> compare(const json& args) {
  fs::path paths[2];
  const char* keys[2] = {"from", "to"};
  for (int i = 0; i < 2; ++i) {
    auto s = velora_tools::args::string_arg(args, keys[i]);
    if (!s) return std::unexpected(s.error());
    auto abs = velora_tools::args::absolute(*s);
    if (!abs) return std::unexpected(abs.error());
    paths[i] = *abs;
  }
  for (const auto& p : paths) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::unexpected(fmt::format("Файл не найден: {}", p.string()));
  }
  auto out = output_path(args);
  if (!out) return std::unexpected(out.error());
  fs::path target;
  if (*out) {
    target = **out;
  } else {
    std::string stem = paths[1].stem().string();
    if (stem.empty()) stem = "Документ";
    target = paths[1].parent_path() / fmt::format("{}_сравнение.docx", stem);
  }
  if (target == paths[0] || target == paths[1])
    return std::unexpected("output совпадает с одной из сравниваемых редакций: результат сравнения — отдельный файл");
  if (auto r = velora_tools::args::ensure_parent(target); !r) return std::unexpected(r.error());
  if (auto b = velora_tools::backup::guard_copy(target, "word_compare"); !b) return std::unexpected(b.error());
  json payload = args;
  if (payload.is_object()) {
    payload["from"] = paths[0].string();
    payload["to"] = paths[1].string();
    payload["output"] = target.string();
  }
  return com_bridge::call("word.compare", payload);
}
}  // namespace

bool handles(std::string_view name) { return std::find(kTools.begin(), kTools.end(), name) != kTools.end(); }

std::expected<json, std::string> execute(std::string_view name, const json& args) {
  if (name == "word_open_docs") return com_bridge::call("word.docs", json::object());
  if (name == "word_read") return com_bridge::call("word.read", args);
  if (name == "word_print") return com_bridge::call("word.print", args);
  if (name == "word_edit") {
    if (!has_operations(args)) return std::unexpected(kOperationsText);
    return com_bridge::call("word.edit", {{"doc", arg_or_null(args, "doc")}});
  }
  if (name == "word_save") return save(args, "word_save", "word.resolve", "word.save", "doc");
  if (name == "word_compare") return compare(args);
  return std::unexpected(fmt::format("Неизвестный инструмент живого Word: {}", name));
}

}  // namespace word_app

namespace ui_automation {

namespace {
constexpr std::array<std::string_view, 5> kTools = {"ui_tree", "ui_find", "ui_click", "ui_set_value", "ui_read_text"};
}

bool handles(std::string_view name) { return std::find(kTools.begin(), kTools.end(), name) != kTools.end(); }

std::expected<json, std::string> execute(std::string_view, const json&) { return std::unexpected(kMessage); }

}  // namespace ui_automation

}  // namespace velora_lib
