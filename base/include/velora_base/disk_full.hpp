#pragma once
// A write that met a full disk, said once for every writer: the system's ENOSPC and EDQUOT (the
// disk, or the user's share of it, has no room left) become one sentence that names the file the
// user or the program meant to write, whichever layer saw the failure first.

#include <string>
#include <string_view>

namespace velora_base {

// ENOSPC or EDQUOT.
bool is_disk_full(int error_number);

// Whether a failure text says the disk is full: the system's words for either error, in the
// "{description} (os error {n})" shape or as a library puts them ("Seek error: No space left on
// device"), or the sentence below.
bool is_disk_full(std::string_view error_text);

// «На диске не хватает места: {path} не записан. Освободите место и повторите.»
std::string disk_full_text(std::string_view path);

// «Диск только для чтения: {path} не записан.» — a write the system refused with EROFS: the disk is
// mounted for reading only, which no freeing of space mends.
std::string read_only_text(std::string_view path);
bool is_read_only_text(std::string_view text);

// What a failed write of `path` answers: the sentence naming `path` when `error_text` says the disk
// is full (a lower layer's sentence naming a temporary included), else `error_text` as it is.
std::string write_failure(std::string_view path, std::string error_text);

}  // namespace velora_base
