#pragma once
// A ZIP archive's central directory as it declares its entries, read from the file itself: the
// sizes it gives are held against what each entry's local header gives the unpacker (libarchive,
// which takes the local header's), and an archive whose two headers disagree is damaged. The
// package module (libzip) hides where an entry's local header stands, and that is what pairs the
// directory's records with the unpacker's entries: it hands them over in the order of their local
// headers, one per header.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velora_tools::filesystem::zip_directory {

struct Record {
  std::string stored;       // the name's bytes as the directory stores them
  bool utf8 = false;        // its flag declares the name UTF-8
  std::uint64_t size = 0;   // uncompressed bytes, as the directory declares them
  std::uint64_t offset = 0; // where its local header stands (as written, before any correction)
};

struct Directory {
  std::uint64_t declared_entries = 0;  // as the end record counts them
  std::uint64_t declared_bytes = 0;    // the sum of the records' sizes, saturating
  // In the order of their local headers; of records that share a header, the first one.
  std::vector<Record> records;
};

// Why there is no directory: the system's text (`system`), or what is wrong with the archive.
struct Failure {
  std::string text;
  bool system = false;
};

// The directory of the archive at `path`. More than `max_entries` entries are not read: `records`
// stays empty and `declared_entries` says how many there are.
std::expected<Directory, Failure> read(const std::filesystem::path& path, std::uint64_t max_entries);

}  // namespace velora_tools::filesystem::zip_directory
