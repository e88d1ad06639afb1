#pragma once
// libarchive, loaded on first use. Only the extraction of ZIP and 7z archives needs it, and it
// brings half a dozen shared libraries of its own (libxml2, ACL, the compressors): linked directly,
// every program of the tools library would map them all at start. Every call goes through
// `archive_api()`, whose `loaded` the users check first.

#include <archive.h>
#include <archive_entry.h>

namespace velora_tools::filesystem {

struct ArchiveApi {
  bool loaded = false;
  decltype(&::archive_read_new) archive_read_new = nullptr;
  decltype(&::archive_read_free) archive_read_free = nullptr;
  decltype(&::archive_error_string) archive_error_string = nullptr;
  decltype(&::archive_errno) archive_errno = nullptr;
  decltype(&::archive_read_support_format_zip_seekable) archive_read_support_format_zip_seekable = nullptr;
  decltype(&::archive_read_support_format_7zip) archive_read_support_format_7zip = nullptr;
  decltype(&::archive_read_open_filename) archive_read_open_filename = nullptr;
  decltype(&::archive_read_next_header) archive_read_next_header = nullptr;
  decltype(&::archive_read_data) archive_read_data = nullptr;
  decltype(&::archive_entry_pathname) archive_entry_pathname = nullptr;
  decltype(&::archive_entry_pathname_utf8) archive_entry_pathname_utf8 = nullptr;
  decltype(&::archive_entry_filetype) archive_entry_filetype = nullptr;
  decltype(&::archive_entry_symlink) archive_entry_symlink = nullptr;
  decltype(&::archive_entry_hardlink) archive_entry_hardlink = nullptr;
  decltype(&::archive_entry_size) archive_entry_size = nullptr;
  decltype(&::archive_entry_size_is_set) archive_entry_size_is_set = nullptr;
};

// The library's entry points, loaded once; `loaded` false when it is missing or of another ABI
// (then no entry point may be called).
const ArchiveApi& archive_api();

}  // namespace velora_tools::filesystem
