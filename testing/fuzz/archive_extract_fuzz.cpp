// ZIP and 7z archives as extract_archive unpacks them, into a fresh folder inside the private one,
// under small limits. Nothing may be written beside the destination, no link made inside it, and any
// name that is let through must stay below it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "fuzz_file.hpp"
#include "velora_tools/archives.hpp"
#include "velora_tools/documents.hpp"

namespace {

namespace fs = std::filesystem;
namespace vfs = velora_tools::filesystem;

void check_name(std::string_view raw) {
  const std::string name = vfs::decode_entry_name(raw);
  if (!velora_tools::documents::is_valid_utf8(name)) __builtin_trap();
  auto rel = vfs::safe_entry_path(name);
  if (!rel) return;
  if (rel->empty() || rel->is_absolute() || rel->has_root_name() || rel->has_root_directory()) __builtin_trap();
  for (const auto& part : *rel)
    if (part.empty() || part == "." || part == ".." || part.native().find(':') != std::string::npos) __builtin_trap();
  const fs::path root("/dest");
  const fs::path joined = (root / *rel).lexically_normal();
  if (joined.lexically_relative(root).empty() || *joined.lexically_relative(root).begin() == "..") __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The entry-name rules on their own: the first line as a stored name, and the bytes whole.
  check_name(bytes.substr(0, bytes.find('\n')));
  check_name(bytes);

  // Whatever the unpacking records goes into the private folder, never the home of whoever
  // replays the inputs.
  static const bool private_home = [] {
    const auto home = velora_fuzz::scratch_folder() / "home";
    std::filesystem::create_directories(home);
    return ::setenv("HOME", home.c_str(), 1) == 0;
  }();
  (void)private_home;
  const bool seven = bytes.starts_with(std::string_view("7z\xBC\xAF\x27\x1C", 6));
  const auto archive = velora_fuzz::input_file(data, size, seven ? "7z" : "zip");
  const fs::path box = velora_fuzz::scratch_folder() / "box";
  const fs::path destination = box / "dest";
  std::error_code ec;
  fs::remove_all(box, ec);
  fs::create_directories(destination);
  const vfs::UnpackLimits limits{64, 1 << 20};
  // The unpacking as the reader worker runs it, in this process: the destination is its staging
  // folder.
  if (seven) (void)vfs::extract_7z(archive, destination, limits);
  else (void)vfs::unpack_zip(archive, destination, limits);

  for (const auto& entry : fs::directory_iterator(box))
    if (entry.path() != destination) __builtin_trap();
  for (const auto& entry : fs::directory_iterator(velora_fuzz::scratch_folder())) {
    const auto name = entry.path().filename().native();
    if (name != "box" && name != "home" && !name.starts_with("input.")) __builtin_trap();
  }
  for (const auto& entry : fs::recursive_directory_iterator(destination))
    if (entry.is_symlink()) __builtin_trap();
  fs::remove_all(box, ec);
  return 0;
}
