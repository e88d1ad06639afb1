#pragma once
// Checks and clean-up of a shell command line written by the model, before the command runner
// starts it: the wipe guard, removal of a trailing pager or pause (nothing here has a keyboard),
// the PowerShell no-prompt switch, and the interactive marker for the time-out hint. Text only:
// nothing here looks at the file system or fails.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velora_tools::system {

inline constexpr const char* kWipeRefusal =
    "Команда отклонена: она уничтожает корень диска или домашний каталог целиком. Агент такие операции не "
    "выполняет — при реальной необходимости сделайте это вручную.";

std::optional<std::string> refuse_catastrophic(std::string_view command);
bool is_total_wipe_target(std::string_view lowered_word);

// (kept head, removed tail)
std::optional<std::pair<std::string, std::string>> cut_pager(std::string_view command, bool inside_powershell);
std::optional<std::string> cut_pause(std::string_view command);

// The program word and the byte position just after it.
std::pair<std::string, std::size_t> program_token(std::string_view command);
bool is_powershell(std::string_view word);
// Byte positions of the quoted body: just after the opening quote, and of the closing quote.
std::optional<std::pair<std::size_t, std::size_t>> powershell_body(std::string_view command);
std::string rebuild_powershell(std::string_view command, std::size_t start, std::size_t end, std::string_view body);

std::optional<std::string> interactive_marker(std::string_view command);

struct CleanedCommand {
  std::string command;
  std::vector<std::string> marks;  // "«| more»", "«pause»", in the order made
};
CleanedCommand clean_up(std::string_view command);

}  // namespace velora_tools::system
