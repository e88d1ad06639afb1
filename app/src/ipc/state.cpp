#include "velora_lib/state.hpp"

namespace velora_lib::state {

void abort_with(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

Registry& app() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace velora_lib::state
