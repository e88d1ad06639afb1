// velora-tool: reads one ToolRequest as JSON (the first argument, or standard input when there is
// none or it is "-") and prints the ToolResponse JSON on standard output, as execute_tool answers it.
// A request that cannot be read, or a module's rejection of the command, goes to standard error
// with exit status 1. HOME decides the data root, as in the program.
//
// `velora-tool --names` prints the names the dispatcher answers, one a line, in table order.
//
// A request with a "call_id" is registered for cancellation; SIGINT or SIGTERM cancels it, so a
// running command's process group is killed as a stop from the page would.
//
// This program links only the tools library and the conversion's own parts, which need no more
// libraries at the start (qpdf, poppler, libvips and libav come at their first use), so a call of
// the dispatcher's table (calc, read_pdf, the files and documents) starts in milliseconds. The
// conversion tools are routed here with the router's conversion lines: a second program's start
// would cost a short conversion a fifth of its time. Every other call (the browser family,
// read_pdf with OCR, the desktop, mail and video modules, unknown names) needs the program's own
// modules and the window system: it is handed whole, same arguments and same standard input, to
// velora-tool-app beside this program, which routes it as the program does. The part of the router answered here for the dispatcher's
// names is the router's own first stage (precheck, then the dispatcher), so every path gives the
// same answers and the same trace lines.

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cli.hpp"
#include "first_call.hpp"
#include "routed_main.hpp"
#include "velora_base/process_locale.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/trace.hpp"

namespace {

namespace dispatch = velora_tools::dispatch;
namespace trace = velora_tools::trace;
using dispatch::ToolRequest;
using dispatch::ToolResponse;

using velora_tool_cli::answer;
using velora_tool_cli::reject;

// Whether the router would answer the call from the dispatcher's table: the browser family and
// read_pdf with "ocr" true go to their own stages before the table is asked, whatever their name.
bool answered_by_dispatcher(const ToolRequest& request) {
  if (request.name.starts_with("browser_")) return false;
  if (request.name == "read_pdf" && request.args.is_object()) {
    auto it = request.args.find("ocr");
    if (it != request.args.end() && it->is_boolean() && it->get<bool>()) return false;
  }
  for (auto name : dispatch::known_names()) {
    if (name == request.name) return true;
  }
  return false;
}

// The conversion tools, routed here with the router's conversion lines (conversion_table.cpp).
bool is_conversion(const ToolRequest& request) {
  return request.name == "convert_file" || request.name == "convert_document" || request.name == "install_program";
}

// Replaces this process with velora-tool-app beside this program, on the same arguments. A request
// that came on standard input is given again on standard input, from memory.
int hand_over(char** argv, bool from_stdin, const std::string& text) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return reject(fmt::format("velora-tool: cannot find its own program: {}", ec.message()));
  std::string runner = (self.parent_path() / "velora-tool-app").string();
  if (from_stdin) {
    int fd = memfd_create("velora-tool-request", MFD_CLOEXEC);
    if (fd < 0) return reject(fmt::format("velora-tool: cannot keep the request: {}", std::strerror(errno)));
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return reject(fmt::format("velora-tool: cannot keep the request: {}", std::strerror(errno)));
      done += static_cast<std::size_t>(n);
    }
    if (lseek(fd, 0, SEEK_SET) != 0 || dup2(fd, STDIN_FILENO) < 0) {
      return reject(fmt::format("velora-tool: cannot keep the request: {}", std::strerror(errno)));
    }
  }
  std::cout.flush();
  argv[0] = runner.data();
  execv(runner.c_str(), argv);
  return reject(fmt::format("velora-tool: cannot start {}: {}", runner, std::strerror(errno)));
}

// A reader worker of velora-tool loads the libraries of each call as velora-tool would.
velora_tools::reader_worker::ServeOptions worker_options() {
  return {.before_call = [](std::string_view tool) {
    return velora_tool_cli::load_libraries(velora_tool_cli::call_libraries(tool, ""));
  }};
}

// A search for a text inside files, whose documents a worker reads.
bool searches_content(const ToolRequest& request) {
  if (request.name != "search_files" || !request.args.is_object()) return false;
  auto it = request.args.find("contains");
  return it != request.args.end() && it->is_string() &&
         it->get_ref<const std::string&>().find_first_not_of(" \t\r\n") != std::string::npos;
}

// The router's first stage for a name of the dispatcher's table (see route_tool).
ToolResponse route(const ToolRequest& request, const velora_tools::cancel::CancelGuardPtr& guard) {
  auto traced = trace::begin(fmt::format("tool {} call={} task={}", request.name, request.call_id.value_or("-"),
                                         request.task_id.value_or("-")));
  try {
    trace::step("precheck");
    if (auto stop = dispatch::precheck(request, guard)) return std::move(*stop);
    trace::step("dispatch");
    if (auto answered = velora_tools::reader_worker::dispatch(request, guard)) {
      if (*answered) return std::move(**answered);
      return ToolResponse::failure(std::move(answered->error()));
    }
  } catch (const std::exception& e) {
    return ToolResponse::failure(e.what());
  } catch (...) {
  }
  return ToolResponse::failure("внутренняя ошибка");
}

}  // namespace

int main(int argc, char** argv) {
  // velora-tool is its own reader worker: the worker a call of it starts is this program again,
  // found wherever it is, with its modules beside it as they are for the call itself.
  if (argc == 2 && std::string_view(argv[1]) == velora_tools::reader_worker::kServeArgument) {
    trace::set_thread_label("velora-tool");
    return velora_tools::reader_worker::serve(worker_options());
  }
  velora_tools::reader_worker::serve_from_self();
  velora_base::process_locale::set_up();
  velora_tool_cli::Input input;
  if (auto done = velora_tool_cli::read_input(argc, argv, input)) return *done;

  auto request = ToolRequest::parse(input.text);
  if (!request) return reject(request.error());
  if (is_conversion(*request)) {
    const int status = velora_tool_cli::routed_answer(*request, [](auto&) {});
    // Once the answer is out nothing is left to do but end: a media conversion has libav's hundred
    // and more libraries loaded, and running their finalisers and ours took 3-12 ms after the
    // answer was written.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  if (!answered_by_dispatcher(*request)) return hand_over(argv, input.from_stdin, input.text);
  // The worker of a reader's call, made now: a copy of this program while it has one thread. An
  // archive is unpacked by one too.
  if (velora_tools::reader_worker::takes(*request) || searches_content(*request) || request->name == "extract_archive") {
    velora_tools::reader_worker::fork_worker(worker_options());
  }

  trace::set_thread_label("velora-tool");
  // A reader's libraries are loaded by the worker that reads.
  if (!velora_tools::reader_worker::takes(*request)) {
    if (auto unloadable = velora_tool_cli::load_libraries(velora_tool_cli::call_libraries(request->name, ""))) {
      return answer(ToolResponse::failure(std::move(*unloadable)));
    }
  }
  auto cancel_state = std::make_shared<velora_tools::cancel::CancelState>();
  ToolResponse response =
      velora_tool_cli::run_stoppable(*request, *cancel_state, [&](const auto& guard) { return route(*request, guard); });
  return answer(response);
}
