#include "archives/archive_lazy.hpp"

#include <dlfcn.h>

#include "runtime/lazy_symbols.hpp"

namespace velora_tools::filesystem {

const ArchiveApi& archive_api() {
  static const ArchiveApi api = [] {
    // The library of the ABI these headers describe (the same name for every 3.x release).
    auto a = lazy::load_symbols<ArchiveApi>("libarchive.so.13", RTLD_NOW | RTLD_LOCAL, [](auto& t, auto load) {
      load(t.archive_read_new, "archive_read_new");
      load(t.archive_read_free, "archive_read_free");
      load(t.archive_error_string, "archive_error_string");
      load(t.archive_errno, "archive_errno");
      load(t.archive_read_support_format_zip_seekable, "archive_read_support_format_zip_seekable");
      load(t.archive_read_support_format_7zip, "archive_read_support_format_7zip");
      load(t.archive_read_open_filename, "archive_read_open_filename");
      load(t.archive_read_next_header, "archive_read_next_header");
      load(t.archive_read_data, "archive_read_data");
      load(t.archive_entry_pathname, "archive_entry_pathname");
      load(t.archive_entry_pathname_utf8, "archive_entry_pathname_utf8");
      load(t.archive_entry_filetype, "archive_entry_filetype");
      load(t.archive_entry_symlink, "archive_entry_symlink");
      load(t.archive_entry_hardlink, "archive_entry_hardlink");
      load(t.archive_entry_size, "archive_entry_size");
      load(t.archive_entry_size_is_set, "archive_entry_size_is_set");
    });
    if (!a) return ArchiveApi{};
    a->loaded = true;
    return *a;
  }();
  return api;
}

}  // namespace velora_tools::filesystem
