#pragma once
// The native interface language: one process-wide value, Russian (the start value) or English,
// remembered in the data-root file "ui-locale" and read without a lock wherever a native text or
// the backend's locale header is built.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora_lib::i18n {

enum class Language : std::uint8_t { Russian = 0, English = 1 };

// 0 Russian, 1 English; sequentially consistent loads and stores.
extern std::atomic<std::uint8_t> CURRENT;

Language current();
// "ru" or "en".
const char* code(Language language);

// Start-up: the saved choice, when the file holds one. Never fails.
void load_saved();

// The command `set_ui_locale`: "en" in any letter case (after trimming) is English, anything else
// Russian. Returns true when the language changed (then the file was rewritten, a trace note
// written and the change listener called).
bool set_ui_locale(std::string_view locale);

// Called after each real change with the new language (the shell rebuilds its tray and retitles
// the panel windows here). Replaces any earlier listener.
void set_change_listener(std::function<void(Language)> listener);

// The command `system_locale`: the first usable entry of the user's preferred languages
// (LANGUAGE's list, then LC_ALL, LC_MESSAGES, LANG), e.g. "en_US.UTF-8" -> "en-US"; nothing when no
// entry qualifies ("C" and "POSIX" never do).
std::optional<std::string> system_locale();
// The same over an explicit list of entries, in order.
std::optional<std::string> first_usable_locale(const std::vector<std::string>& entries);

// Native interface texts.
enum class Text {
  ProductName,        // ВЕЛОРА / VELORA
  OpenTasks,          // tray entry opening the main window
  Quit,               // tray entry that quits
  ChooseFiles,        // attachment file picker
  ChooseFolder,       // attachment folder picker
  ChooseWorkFolder,   // working-folder dialog
  WhereToSave,        // save dialog
  OpenWith,           // open-with dialog title
  Applications,       // open-with dialog filter
  Microphone,         // a microphone without a readable name
};
const char* text(Text id);
const char* text(Text id, Language language);

}  // namespace velora_lib::i18n
