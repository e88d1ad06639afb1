// The dispatcher's table: one row per tool of the tools library, in the catalog's order. A tool
// whose function is not in this build has no row, so the dispatcher gives no answer for it (never
// a fake success).
//
// To add a tool: include its header and add one line with the helper of dispatch_rows.hpp that
// matches the function's result (data, change, with_guard, change_with_guard, or one of the three
// special rows). A tool that writes for long takes the call's guard, so a stop reaches it. A tool that
// hands the parsing of a file from outside to a reader worker names that part with with_worker_part.
// Names are matched exactly, byte for byte.

#include "runtime/dispatch_rows.hpp"
#include "velora_ru_office/business_days.hpp"
#include "velora_ru_office/calc.hpp"
#include "velora_ru_office/format.hpp"
#include "velora_ru_office/ids.hpp"
#include "velora_ru_office/money.hpp"
#include "velora_ru_office/words.hpp"
#include "velora_tools/archives.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/docx_tools.hpp"
#include "velora_tools/fileops.hpp"
#include "velora_tools/filesystem.hpp"
#include "velora_tools/pdf.hpp"
#include "velora_tools/new_workbook.hpp"
#include "velora_tools/system.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "velora_tools/sheets/edit.hpp"
#include "velora_tools/sheets/query.hpp"

namespace velora_tools::dispatch::rows {

namespace fsys = velora_tools::filesystem;
namespace ru = velora_ru_office;
namespace xl = velora_tools::xlsx_tools;

const std::vector<Row>& table() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> t;
    t.push_back(data("calc", ru::calc));
    // The text layer and the drawn pages a recognition takes of a file it opened itself, and the page
    // sizes a conversion draws by.
    t.push_back(with_worker_part(data("read_pdf", pdf_tools::read_pdf), pdf_tools::read_pdf_part));
    t.push_back(data("csv_read", xl::csv_read));
    t.push_back(data("vat_calc", ru::vat_calc));
    t.push_back(data("read_file", fsys::read_file));
    t.push_back(change_with_guard("edit_file", fsys::edit_file, "file"));  // the result carries "replaced"
    t.push_back(change_with_guard("copy_file", fsys::copy_file, "file"));
    t.push_back(change_with_guard("move_file", fsys::move_file, "file"));
    // Every operation parsed and written in a worker, into files the program made for it.
    t.push_back(with_worker_part(pdf_pages_row("pdf_pages", [](const json& a, const cancel::CancelGuardPtr& g) {
                                   return pdf_tools::pdf_pages(a, g);
                                 }),
                                 pdf_tools::pdf_pages_part));
    t.push_back(data("read_docx", velora_tools::docx_tools::read_docx));
    t.push_back(change_with_guard("docx_edit", velora_tools::docx_tools::docx_edit, "docx"));
    t.push_back(data("read_xlsx", xl::read_xlsx));
    t.push_back(with_worker_part(change_with_guard("xlsx_edit", xl::xlsx_edit, "xlsx"), json_part(xl::xlsx_edit_part)));
    t.push_back(change("csv_write", xl::csv_write, "file"));
    t.push_back(data("file_info", fileops::file_info));
    t.push_back(data("format_ru", ru::format_ru));
    t.push_back(change("write_file", fsys::write_file, "file"));
    t.push_back(change("rename_file", fsys::rename_file, "file"));
    t.push_back(data("delete_file", backup::delete_file));
    t.push_back(data("table_query", xl::table_query));
    t.push_back(change("create_xlsx", velora_tools::documents::create_xlsx, "xlsx"));
    t.push_back(change("create_docx", velora_tools::docx_tools::create_docx, "docx"));
    t.push_back(with_guard("run_command", [](const json& a, const cancel::CancelGuardPtr& g) {
      return system::run_command(a, g);
    }));
    t.push_back(data("search_files", fsys::search_files));
    t.push_back(data("docx_compare", velora_tools::docx_tools::docx_compare));
    t.push_back(data("xlsx_inspect", xl::xlsx_inspect));
    t.push_back(data("batch_rename", fileops::batch_rename));
    t.push_back(data("validate_ids", ru::validate_ids));
    t.push_back(data("business_days", ru::business_days));
    t.push_back(data("list_directory", fsys::list_directory));
    t.push_back(change_with_guard("create_archive", fsys::create_archive, "file"));
    t.push_back(extract_archive_row("extract_archive", [](const json& a, const cancel::CancelGuardPtr& g) {
      return fsys::extract_archive(a, g);
    }));
    t.push_back(data("find_duplicates", fileops::find_duplicates));
    t.push_back(data("amount_in_words", ru::amount_in_words));
    t.push_back(data("vacation_period", ru::vacation_period));
    // Takes nothing and cannot fail.
    t.push_back(data("get_system_info", [](const json&) -> std::expected<json, std::string> {
      return system::get_system_info();
    }));
    t.push_back(create_directory_row("create_directory", fsys::create_directory));
    t.push_back(data("list_file_backups", backup::list_backups));
    t.push_back(change_with_guard("restore_file_backup", backup::restore_backup, "file"));
    return t;
  }();
  return rows;
}

}  // namespace velora_tools::dispatch::rows
