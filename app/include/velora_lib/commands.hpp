#pragma once
// Attaches the implementation of every command whose module is built to the router.

#include "velora_lib/ipc.hpp"

namespace velora_lib::commands {

void register_all(ipc::Router& router);

}  // namespace velora_lib::commands
