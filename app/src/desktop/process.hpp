#pragma once
// Child processes of the desktop tools: run one to its end with its output captured, or start one
// and let it go. Internal to app/src/desktop.

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace velora_lib::desktop_process {

struct Finished {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out, err;
  std::string input_error;  // the system's text when writing the input failed
};

// Runs argv (the first element looked up in PATH when it has no slash), feeding `input` to its
// standard input when given (otherwise /dev/null), and waits for it. With `detached_output` the
// child's standard output and error go to /dev/null, so a helper that forks and stays behind (xclip)
// cannot keep the call waiting; only the child itself is waited for. Fails with the system's text
// when the program cannot be started or waited for.
std::expected<Finished, std::string> run(const std::vector<std::string>& argv,
                                         const std::optional<std::string>& input = std::nullopt,
                                         bool detached_output = false);

// Starts argv in a session of its own and does not wait for it; a reaper thread collects its
// exit status so no zombie stays behind. Fails with the system's text when it cannot start.
std::expected<void, std::string> start(const std::vector<std::string>& argv);

}  // namespace velora_lib::desktop_process
