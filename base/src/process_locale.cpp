#include "velora_base/process_locale.hpp"

#include <clocale>

namespace velora_base {

void setup_process_locale() {
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
}

}  // namespace velora_base
