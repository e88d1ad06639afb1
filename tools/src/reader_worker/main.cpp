// velora-reader: the worker the program reads files from outside in (see reader_worker.hpp). The
// program starts it under its limits with the channel as descriptor 3 and keeps it for its calls.

#include "velora_tools/reader_worker.hpp"

int main() { return velora_tools::reader_worker::serve(); }
