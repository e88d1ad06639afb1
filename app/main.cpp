#include "velora_lib/lib.hpp"

int main(int argc, char** argv) { return velora_lib::run(argc, argv); }
