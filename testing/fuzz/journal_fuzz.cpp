// The backup journal as it may be found after crashes and full volumes: any bytes, read whole.
#include <cstdint>
#include <fstream>

#include "fuzz_file.hpp"
#include "velora_tools/backup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto store = velora_fuzz::scratch_folder() / "store";
  std::filesystem::create_directories(store);
  {
    std::ofstream out(velora_tools::backup::journal_path(store), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (const auto& entry : velora_tools::backup::read_journal(store)) {
    // What was read must write back to a line that reads the same.
    auto again = velora_tools::backup::parse_journal_line(velora_tools::backup::journal_line(entry));
    if (!again || again->id != entry.id || again->bytes != entry.bytes || again->name_form != entry.name_form)
      __builtin_trap();
  }
  return 0;
}
