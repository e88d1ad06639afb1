#include "velora_lib/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>
#include <vector>

#include "velora_tools/trace.hpp"

namespace velora_lib::runtime {

namespace {

struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::thread_pool blocking{16};
  std::vector<std::thread> workers;

  Runtime() {
    unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) {
      workers.emplace_back([this, i] {
        velora_tools::trace::set_thread_label("async-worker-" + std::to_string(i));
        io.run();
      });
      workers.back().detach();
    }
  }
};

Runtime& rt() {
  // Never destroyed: detached workers may still run while the process ends.
  static Runtime* r = new Runtime();
  return *r;
}

}  // namespace

void spawn(std::function<void()> fn) { boost::asio::post(rt().io, std::move(fn)); }

void spawn_blocking(std::function<void()> fn) { boost::asio::post(rt().blocking, std::move(fn)); }

}  // namespace velora_lib::runtime
