#include "velora_base/process_locale.hpp"

#include <clocale>

namespace velora_base {

void setup_process_locale() {
  std::setlocale(LC_ALL, "");
  // Numbers are written with a point and the system's error texts read as the C library gives them
  // in the C locale, whatever the desktop's language: both reach files, logs and the model.
  std::setlocale(LC_NUMERIC, "C");
  std::setlocale(LC_MESSAGES, "C");
}

}  // namespace velora_base
