// The router's whole table where the conversion tools are routed without the shell (velora-tool,
// velora-tool-convert): their lines only (conversion_modules.cpp).

#include "velora_lib/tool_router.hpp"

namespace velora_lib::tool_router {
std::vector<Module> built_in_modules() { return conversion_modules(); }
}  // namespace velora_lib::tool_router
