#include "velora_lib/lib.hpp"

namespace velora_lib {

int run(int /*argc*/, char** /*argv*/) { return 0; }

}  // namespace velora_lib
