// xlsx_edit: the workbook's XML parts are loaded on demand into DOM trees, the operations change
// them, and only the changed parts are written back into a copy of the package; everything else
// (charts, images, pivot tables, data validations of other sheets, ...) is copied as stored, and
// what only deleted content used is left out of it. When every operation only touches the rows it
// names, a sheet's tree holds those rows alone and the sheet is written from its stored bytes.
//
// The pieces are spread by concern: edit_book.hpp (the workbook in memory), edit_cells.cpp,
// edit_shift.cpp, edit_formulas.cpp, edit_sheets.cpp, edit_stream.cpp (sheets streamed),
// edit_dependents.cpp (which stored formula results still hold), and the operations by name in
// edit_operations.cpp and edit_format_operations.cpp; this file opens and saves the workbook and is
// the tool.

#include "sheets/xlsx_tools/edit_book.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velora_base/disk_full.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::xlsx_tools {

namespace edit_detail {

constexpr const char* kAddressHint =
    "Проверь адреса: колонки — латинские буквы A…XFD, строки — от 1, диапазоны — вида B2:D10";
constexpr const char* kRowColumnHint =
    "Скорее всего, на удаляемые ячейки ссылаются формулы, имена или условное форматирование либо в формулах есть "
    "ссылки на целые строки и колонки (B:B, 2:2) — библиотека правки не умеет их пересчитать. Посмотри формулы "
    "(read_xlsx с formulas=true), перепиши такие ссылки через set_cell на обычные диапазоны (B2:B100) или очисти их "
    "и повтори; либо собери новую книгу create_xlsx из прочитанных данных";

}  // namespace edit_detail

// ---- public pieces -------------------------------------------------------------------------------

std::expected<EditCell, std::string> edit_cell(std::string_view text) {
  if (auto p = parse_cell_ref(text)) {
    if (p->second > edit_detail::kMaxCols)
      return std::unexpected(fmt::format("Ячейка «{}» за пределами листа Excel: последняя колонка — XFD", text));
    if (p->first > edit_detail::kMaxRows)
      return std::unexpected(fmt::format("Ячейка «{}» за пределами листа Excel: последняя строка — {}", text, edit_detail::kMaxRows));
    return EditCell{p->first, p->second};
  }
  return std::unexpected(fmt::format("Ячейка «{}» не распознана: {}", text, edit_detail::cyrillic_free_reason(text)));
}

EditWorkbook::EditWorkbook() = default;
EditWorkbook::~EditWorkbook() = default;

std::expected<std::unique_ptr<EditWorkbook>, std::string> EditWorkbook::open(const std::string& path) {
  VELORA_TRY(package, zip::Package::open(path));
  std::unique_ptr<EditWorkbook> book(new EditWorkbook());
  book->impl_ = std::make_unique<Impl>(std::move(*package));
  Impl& impl = *book->impl_;
  impl.workbook_part = "xl/workbook.xml";
  if (auto root_rels = impl.load("_rels/.rels")) {
    for (auto r : (*root_rels)->doc.document_element().children("Relationship"))
      if (std::string_view(r.attribute("Type").value()).ends_with("/officeDocument")) {
        std::string t = r.attribute("Target").value();
        impl.workbook_part = t.starts_with("/") ? t.substr(1) : t;
      }
  }
  if (auto stored = impl.package.find(impl.workbook_part)) impl.workbook_part = *stored;
  else return std::unexpected(std::string("в пакете нет книги xl/workbook.xml — это не книга xlsx"));
  impl.rels_part = impl.stored_name(Impl::rels_of(impl.workbook_part));
  for (const std::string& needed : {impl.workbook_part, impl.rels_part, std::string("[Content_Types].xml")})
    if (auto p = impl.load(needed); !p) return std::unexpected(p.error());
  if (std::string_view(impl.workbook().name()) != "workbook")
    return std::unexpected(std::string("главная часть пакета — не книга xlsx"));
  auto calc = impl.workbook().child("calcPr");
  impl.calculated_on_load = calc && calc.attribute("fullCalcOnLoad").as_bool();
  return book;
}

std::vector<std::string> EditWorkbook::sheet_names() const {
  std::vector<std::string> out;
  for (const auto& s : impl_->sheets()) out.push_back(s.name);
  return out;
}

std::expected<void, std::string> EditWorkbook::save(const std::string& source, const std::string& target,
                                                   const cancel::CancelGuardPtr& stop, zip::Flush flush) {
  edit_detail::pass_on_shared_formulas(*impl_);
  if (impl_->cells_removed) edit_detail::drop_unused_strings(*impl_);
  edit_detail::settle_formula_results(*impl_);
  if (impl_->formula_replaced) impl_->drop_unreferenced(edit_detail::unlink_calculation_chain(*impl_));
  std::vector<zip::NewEntry> changes;
  for (auto& [name, part] : impl_->parts) {
    if (part->streamed) {
      if (part->dirty || !part->streamed->dropped.empty())
        changes.push_back(edit_detail::streamed_entry(*impl_, name, *part));
      continue;
    }
    if (!part->dirty) continue;
    edit_detail::TextSink into;
    into.text.reserve(part->text.size() + part->text.size() / 16);
    std::ostream out(&into);
    part->doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    changes.push_back({name, std::move(into.text)});
  }
  return zip::rewrite(source, target, changes, impl_->removed_parts, flush, stop);
}

// ---- the edit, in a reader worker ----------------------------------------------------------

namespace edit_detail {

// The workbook opened, the operations applied in order and the new package written to `staged`:
// {"applied", "sheets"}, or the tool's error text. The whole workbook is held here, so this runs
// in a reader worker, where a workbook that would take gigabytes takes only the worker.
std::expected<json, std::string> edit_into(const std::filesystem::path& path, const json& operations,
                                           const std::filesystem::path& staged) {
  const std::string shown = detail::path_text(path.string());
  std::unique_ptr<EditWorkbook> book;
  try {
    auto opened = EditWorkbook::open(path.string());
    if (!opened && workspace::is_refusal(opened.error())) return std::unexpected(opened.error());
    if (!opened)
      return std::unexpected(fmt::format("Не удалось открыть книгу {} для правки: {}. Если файл открыт в Excel — закройте его",
                                         shown, opened.error()));
    book = std::move(*opened);
  } catch (...) {
    return std::unexpected(fmt::format("Книгу {} не удалось разобрать для правки ({}); файл не изменён", shown,
                                       velora_tools::detail::current_exception_text()));
  }

  // Operations that only touch the rows they name stream their sheets: a sheet of a million rows
  // is then edited without ever being held whole.
  edit_detail::plan_streaming(book->impl(), operations);
  json applied = json::array();
  std::size_t number = 0;
  for (const auto& op : operations) {
    ++number;
    const std::string op_name = op.is_object() && op.contains("op") && op["op"].is_string() ? op["op"].get<std::string>() : "?";
    std::expected<std::string, std::string> line;
    try {
      line = apply_operation(*book, op);
    } catch (...) {
      const bool rows_cols = op_name == "delete_rows" || op_name == "insert_rows" || op_name == "delete_columns" ||
                             op_name == "insert_columns";
      line = std::unexpected(fmt::format("{} сорвалась внутри библиотеки xlsx ({}); книга не сохранена, файл не изменён. {}",
                                         op_name, velora_tools::detail::current_exception_text(),
                                         rows_cols ? kRowColumnHint : kAddressHint));
    }
    if (!line) return std::unexpected(fmt::format("Операция {}: {}", number, line.error()));
    applied.push_back(*line);
  }

  try {
    // The program flushes the file once it is in place.
    if (auto saved = book->save(path.string(), staged.string(), nullptr, zip::Flush::by_caller); !saved)
      return std::unexpected(fmt::format("Не удалось сохранить книгу: {}", saved.error()));
  } catch (...) {
    return std::unexpected(fmt::format("Не удалось сохранить книгу: библиотека xlsx сорвалась на записи ({}); файл не изменён. {}",
                                       velora_tools::detail::current_exception_text(), kAddressHint));
  }
  return json{{"applied", std::move(applied)}, {"sheets", book->sheet_names()}};
}

// Where the worker puts the new package until the program puts it in place: a name of the writers'
// own in the data root (the ledger of writes in flight names it meanwhile), else in the system's
// temporary folder.
std::filesystem::path staged_name() {
  std::random_device rd;
  const std::string name = fmt::format(".velora-write-{:08x}{:08x}.tmp", rd(), rd());
  if (auto folder = app_subdir("staging")) return *folder / name;
  std::error_code ec;
  return std::filesystem::temp_directory_path(ec) / name;
}

// The staged package moved (or, on another disk, copied) over the temporary the target's writer
// made; a new file keeps the bits the package was written with, those of the workbook read.
std::expected<void, std::string> put_staged(const std::filesystem::path& staged, const std::filesystem::path& temp) {
  if (::rename(staged.c_str(), temp.c_str()) == 0) return {};
  if (errno != EXDEV) return std::unexpected(filetools_detail::last_os_error());
  const int in = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(filetools_detail::last_os_error());
  struct stat st {};
  const int out = ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  std::expected<void, std::string> done;
  if (out < 0 || ::fstat(in, &st) != 0) done = std::unexpected(filetools_detail::last_os_error());
  else done = filetools_detail::copy_fd(in, out);
  if (done && ::fchmod(out, st.st_mode & 07777) != 0) done = std::unexpected(filetools_detail::last_os_error());
  ::close(in);
  if (out >= 0) ::close(out);
  return done;
}

}  // namespace edit_detail

std::expected<json, std::string> xlsx_edit_part(const json& args) {
  if (!args.is_object() || !args.contains("operations") || !args["operations"].is_array())
    return std::unexpected(std::string("внутренняя ошибка"));
  VELORA_TRY(path, args::absolute(args.value("path", std::string())));
  VELORA_TRY(staged, args::absolute(args.value("staged", std::string())));
  return edit_detail::edit_into(*path, args["operations"], *staged);
}

// ---- the tool --------------------------------------------------------------------------------

std::expected<dispatch::FileChange, std::string> xlsx_edit(const json& args, const cancel::CancelGuardPtr& guard) {
  VELORA_TRY(text, args::string_arg(args, "path"));
  VELORA_TRY(path, args::absolute(*text));
  const std::string shown = detail::path_text(path->string());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) {
    // A pipe or a device is there, only not a workbook: it is said to be what it is.
    if (std::error_code e; std::filesystem::exists(*path, e) && !std::filesystem::is_directory(*path, e))
      return std::unexpected(workspace::not_a_file_text(shown));
    return std::unexpected(fmt::format("Книга не найдена: {}", shown));
  }
  if (!args.contains("operations") || !args["operations"].is_array() || args["operations"].empty())
    return std::unexpected(std::string("Нужен непустой массив operations"));
  std::optional<std::filesystem::path> output;
  if (args.contains("output") && args["output"].is_string() && !detail::is_blank(args["output"].get_ref<const std::string&>())) {
    VELORA_TRY(o, args::absolute(args["output"].get_ref<const std::string&>()));
    output = *o;
  }
  const std::filesystem::path target = output.value_or(*path);

  // The workbook is read, edited and written as a new package by a reader worker, under its
  // limits: a sheet of a million rows takes gigabytes as a tree, which must never be the
  // program's. The program keeps the backup and the writing in place, so the file changes only
  // after every operation and the package are done.
  const std::filesystem::path staged = edit_detail::staged_name();
  TemporaryRecord recorded;
  recorded.enter(staged);
  struct Unstage {
    const std::filesystem::path& staged;
    ~Unstage() { ::unlink(staged.c_str()); }
  } unstage{staged};
  const json part = {{"path", args::shown_path(path->native())},
                     {"operations", args["operations"]},
                     {"staged", args::shown_path(staged.native())}};
  auto edited = reader_worker::work("xlsx_edit", part, reader_worker::kSheetTime, guard.get(), {shown});
  if (!edited) {
    // A worker ended part-way may have left its own temporaries beside the staged name.
    sweep_recorded_temporaries();
    // The user asked about their file, not about the staged one; a full disk is the one sentence
    // naming it, as every writer says it.
    std::string why = std::move(edited.error());
    const std::string hidden = detail::path_text(staged.string()), meant = detail::path_text(target.string());
    for (auto at = why.find(hidden); at != std::string::npos; at = why.find(hidden, at + meant.size()))
      why.replace(at, hidden.size(), meant);
    return std::unexpected(velora_base::write_failure(meant, std::move(why)));
  }

  if (auto parent = args::ensure_parent(target); !parent) return std::unexpected(parent.error());
  auto backup_id = filetools_detail::replace_file_named(
      target, "xlsx_edit", [&](const std::filesystem::path& temp) { return edit_detail::put_staged(staged, temp); },
      std::nullopt, guard);
  if (!backup_id) {
    const std::string& why = backup_id.error();
    // A failure of the system gets the tool's lead-in; refusals and the store's texts stand as they are.
    if (why.starts_with("Не удалось сохранить книгу") || why.find(" (os error ") == std::string::npos)
      return std::unexpected(why);
    return std::unexpected(fmt::format("Не удалось сохранить книгу: {}", why));
  }
  json data = json::object();
  data["applied"] = (*edited)["applied"];
  data["sheets"] = (*edited)["sheets"];
  data["source"] = shown;

  dispatch::FileChange change;
  change.path = detail::path_text(target.string());
  change.backup_id = *backup_id;
  change.result = std::move(data);
  return change;
}

}  // namespace velora_tools::xlsx_tools
