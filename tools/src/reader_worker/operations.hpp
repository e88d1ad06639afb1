#pragma once
// The readers' own operations (reader_worker.hpp), as both sides find them: the program runs one
// here when it is a worker itself, a worker runs the one a message names.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velora_tools/reader_worker.hpp"

namespace velora_tools::reader_worker {

struct RegisteredOperation {
  std::string tool;  // whose libraries it needs (ServeOptions::before_call)
  Operation run;
};

std::optional<RegisteredOperation> find_operation(std::string_view name);

// Runs it in this process; the descriptors it left in `input` are closed after it, and whatever
// it throws is the internal error's text.
std::expected<OperationOutput, std::string> run_here(const RegisteredOperation& operation, OperationInput& input);

}  // namespace velora_tools::reader_worker
