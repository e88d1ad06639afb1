// The standalone fake backend: listens on 127.0.0.1 (a free port unless --port is given), prints
// the port on the first line of its output, and serves until it gets SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fake_backend/fake_backend.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::printf("usage: %s [--port N]\n", argv[0]);
      return 0;
    }
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    velora_testing::FakeBackend backend(port);
    std::printf("%d\n", backend.port());
    std::fflush(stdout);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    backend.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-backend: %s\n", e.what());
    return 1;
  }
  return 0;
}
