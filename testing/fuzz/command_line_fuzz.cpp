// The command-line checks run before any command: the wipe guard, the store guard and the clean-up.
#include <cstdint>
#include <string_view>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/command_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velora_testing::TempHome home;  // the store guard looks under HOME; never the real one
  const std::string_view command(reinterpret_cast<const char*>(data), size);
  (void)velora_tools::system::refuse_catastrophic(command);
  (void)velora_tools::backup::refuse_store_command(command);
  (void)velora_tools::system::clean_up(command);
  (void)velora_tools::system::interactive_marker(command);
  return 0;
}
