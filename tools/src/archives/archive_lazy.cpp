#include "archives/archive_lazy.hpp"

#include <dlfcn.h>

#include <type_traits>

namespace velora_tools::filesystem {

const ArchiveApi& archive_api() {
  static const ArchiveApi api = [] {
    ArchiveApi a;
    // The library of the ABI these headers describe (the same name for every 3.x release).
    void* lib = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return a;
    bool complete = true;
    const auto load = [&](auto& entry, const char* symbol) {
      entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(lib, symbol));
      if (!entry) complete = false;
    };
    load(a.archive_read_new, "archive_read_new");
    load(a.archive_read_free, "archive_read_free");
    load(a.archive_error_string, "archive_error_string");
    load(a.archive_read_support_format_zip_seekable, "archive_read_support_format_zip_seekable");
    load(a.archive_read_support_format_7zip, "archive_read_support_format_7zip");
    load(a.archive_read_open_filename, "archive_read_open_filename");
    load(a.archive_read_next_header, "archive_read_next_header");
    load(a.archive_read_data, "archive_read_data");
    load(a.archive_entry_pathname, "archive_entry_pathname");
    load(a.archive_entry_pathname_utf8, "archive_entry_pathname_utf8");
    load(a.archive_entry_filetype, "archive_entry_filetype");
    load(a.archive_entry_symlink, "archive_entry_symlink");
    load(a.archive_entry_hardlink, "archive_entry_hardlink");
    load(a.archive_entry_size, "archive_entry_size");
    load(a.archive_entry_size_is_set, "archive_entry_size_is_set");
    if (!complete) return ArchiveApi{};
    a.loaded = true;
    return a;
  }();
  return api;
}

}  // namespace velora_tools::filesystem
