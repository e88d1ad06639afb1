// Tool requests as they arrive from the page: any bytes at all.
#include <cstdint>
#include <string_view>

#include "velora_tools/dispatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = velora_tools::dispatch::ToolRequest::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (request) (void)request->args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
