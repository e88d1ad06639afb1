#pragma once

namespace velora_lib {

// Process entry: builds the application and runs its event loop until exit.
// Returns the process exit code.
int run(int argc, char** argv);

}  // namespace velora_lib
