// The table of the readers' own operations, filled by their rooms when the program starts.

#include "reader_worker/operations.hpp"

#include <unistd.h>

#include <map>
#include <mutex>

namespace velora_tools::reader_worker {

namespace {

struct Table {
  std::mutex mutex;
  std::map<std::string, RegisteredOperation, std::less<>> operations;
};

Table& table() {
  static Table* t = new Table();  // filled from static initialisers, read until the very end
  return *t;
}

}  // namespace

bool register_operation(std::string name, std::string tool, Operation run) {
  std::lock_guard lock(table().mutex);
  table().operations.insert_or_assign(std::move(name), RegisteredOperation{std::move(tool), std::move(run)});
  return true;
}

std::optional<RegisteredOperation> find_operation(std::string_view name) {
  std::lock_guard lock(table().mutex);
  auto it = table().operations.find(name);
  if (it == table().operations.end()) return std::nullopt;
  return it->second;
}

std::expected<OperationOutput, std::string> run_here(const RegisteredOperation& operation, OperationInput& input) {
  std::expected<OperationOutput, std::string> out = std::unexpected(std::string("внутренняя ошибка"));
  try {
    out = operation.run(input);
  } catch (const std::exception&) {
    // A library's own words are no sentence for the user.
  }
  for (const int fd : input.fds) {
    if (fd >= 0) ::close(fd);
  }
  input.fds.clear();
  return out;
}

}  // namespace velora_tools::reader_worker
