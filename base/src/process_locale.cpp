#include "velora_base/process_locale.hpp"

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <mutex>

namespace velora_base::process_locale {

bool set_up() {
  static std::once_flag once;
  static bool adopted = false;
  std::call_once(once, [] {
    adopted = std::setlocale(LC_ALL, "") != nullptr;
    // Without the desktop's locale only the character set becomes UTF-8; the rest stays C's.
    if (!adopted) std::setlocale(LC_CTYPE, "C.UTF-8");
    std::setlocale(LC_NUMERIC, "C");
    // The C library translates its own messages (strerror, and through it std::error_code and the
    // file-system errors) from its catalogue; pointing that catalogue at nothing keeps them in C's
    // words, while every other catalogue (GTK's dialogs) still follows the desktop.
    ::bindtextdomain("libc", "/dev/null");
  });
  return adopted;
}

const char* desktop_name() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "";
}

locale_t c_locale() {
  static const locale_t c = [] {
    locale_t made = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return made ? made : LC_GLOBAL_LOCALE;
  }();
  return c;
}

}  // namespace velora_base::process_locale
