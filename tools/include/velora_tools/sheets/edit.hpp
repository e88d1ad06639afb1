#pragma once
// xlsx_edit: a workbook held in memory part by part, the edit operations applied to it, and the
// tool that writes the result back. Only the parts an operation changed are written again; every
// other package entry (charts, images, pivot tables, ...) is copied byte for byte, except what only
// removed content used (a deleted sheet's part and the comments, tables and drawings no other part
// refers to), which the written package no longer holds.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/dispatch.hpp"
#include "velora_tools/zip_package.hpp"

namespace velora_tools::xlsx_tools {

// A range as a sheet keeps it: each coordinate optional (whole rows or columns), 1-based, with
// its "$" lock.
struct EditRange {
  std::optional<std::uint32_t> start_col, start_row, end_col, end_row;
  bool lock_start_col = false, lock_start_row = false, lock_end_col = false, lock_end_row = false;
  static std::optional<EditRange> parse(std::string_view text);
  std::string text() const;
};

enum class Axis { Rows, Columns };

// Clips the range so neither end lies inside the block [at, at + count - 1]; false: drop it.
bool clamp_range(EditRange& range, Axis axis, std::uint32_t at, std::uint32_t count);
// The defined name's new address, or nothing when the name is to be dropped; other addresses
// come back unchanged.
std::optional<std::string> clamp_defined_name(std::string_view address, std::string_view sheet, Axis axis,
                                              std::uint32_t at, std::uint32_t count);

class EditWorkbook;

struct EditCell {
  std::uint32_t row = 0, column = 0;
};
std::expected<EditCell, std::string> edit_cell(std::string_view text);

// One operation on the workbook in memory: its description line, or an error text.
std::expected<std::string, std::string> apply_operation(EditWorkbook& book, const nlohmann::json& operation);

class EditWorkbook {
 public:
  static std::expected<std::unique_ptr<EditWorkbook>, std::string> open(const std::string& path);
  ~EditWorkbook();
  std::vector<std::string> sheet_names() const;
  // Writes the edited package to `target` (a new file; untouched entries copied as stored, removed
  // ones left out, shared strings no cell uses any more dropped). A stop of `stop`'s call is
  // honoured while the package is written (zip::rewrite).
  std::expected<void, std::string> save(const std::string& source, const std::string& target,
                                        const cancel::CancelGuardPtr& stop = nullptr,
                                        zip::Flush flush = zip::Flush::now);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  EditWorkbook();
  std::unique_ptr<Impl> impl_;
};

// The workbook is read, edited and written as a new package by a reader worker (xlsx_edit_part);
// the program backs up the old file and puts the new one in place. A stop of the call ends the
// worker, and a stop while the edited workbook is put in place leaves the workbook as it was.
std::expected<dispatch::FileChange, std::string> xlsx_edit(const nlohmann::json& args,
                                                           const cancel::CancelGuardPtr& guard = nullptr);
// The worker's part: {"path", "operations", "staged"} -> the workbook at "path" edited and written
// as a new package at "staged", {"applied", "sheets"}; or the tool's error text.
std::expected<nlohmann::json, std::string> xlsx_edit_part(const nlohmann::json& args);

}  // namespace velora_tools::xlsx_tools
