// The bridge between the IPC command `execute_tool` and the router (tool_router.cpp): a thread of
// its own per call, its cancellation and the one answer. Apart from the router so that a program
// that routes calls without the IPC layer (the conversion runner beside velora-tool) links the
// router alone.

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "velora_lib/tool_router.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::commands {

using namespace velora_lib::tool_router;

void execute_tool(const ipc::Call& call, ipc::Responder responder) {
  static const Bridge bridge{tool_router::table(), start_thread};
  execute_tool_with(bridge, call, std::move(responder));
}

}  // namespace velora_lib::commands

namespace velora_lib::tool_router {

bool start_thread(std::function<void()> fn) {
  try {
    std::thread([fn = std::move(fn)] {
      velora_tools::trace::set_thread_label("tool-call");
      fn();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

namespace {

// One `execute_tool` call between its start and its answer. The answer comes once, from the
// router's completion or from the call's cancellation, whichever is first.
class PendingCall {
 public:
  PendingCall(ipc::Responder responder, std::string label, CancelGuardPtr guard)
      : responder_(std::move(responder)),
        label_(std::move(label)),
        guard_(std::move(guard)),
        traced_(velora_tools::trace::begin_detached("ipc " + label_)) {}

  // The call's cancellation: the answer at once; the router runs on and its answer is dropped.
  void cancelled() {
    auto taken = take();
    if (!taken) return;
    velora_tools::trace::note("ipc", label_ + " abandoned by cancel");
    taken->traced.reset();
    taken->guard.reset();
    responder_.resolve(ToolResponse::failure(kAbandonedText).to_json());
  }

  // The router's completion, on its thread. `guard` is the router's own reference: a cancel that
  // came first, even one whose signal has not arrived yet, wins.
  void routed(Routed outcome, const CancelGuardPtr& guard) {
    if (guard && guard->is_cancelled()) {
      cancelled();
      return;
    }
    auto taken = take();
    if (!taken) return;
    taken->traced.reset();
    taken->guard.reset();
    // An answer whose data is text already goes out as text: never parsed and written out again.
    if (outcome && outcome->data_text) responder_.resolve_text(outcome->dump());
    else if (outcome) responder_.resolve(outcome->to_json());
    else responder_.reject(std::move(outcome.error().text));
  }

  // The router never ran or ended abnormally: the command itself fails.
  void failed(const std::string& text) {
    auto taken = take();
    if (!taken) return;
    taken->traced.reset();
    taken->guard.reset();
    responder_.reject(fmt::format("command execute_tool failed: {}", text));
  }

 private:
  struct Taken {
    std::optional<velora_tools::trace::Call> traced;
    CancelGuardPtr guard;
  };

  // The first caller gets the trace call and the command's guard reference; later ones nothing.
  std::optional<Taken> take() {
    std::lock_guard lock(mutex_);
    if (answered_) return std::nullopt;
    answered_ = true;
    return Taken{std::move(traced_), std::move(guard_)};
  }

  ipc::Responder responder_;
  std::string label_;
  std::mutex mutex_;
  bool answered_ = false;
  CancelGuardPtr guard_;
  std::optional<velora_tools::trace::Call> traced_;
};

}  // namespace

void execute_tool_with(const Bridge& bridge, const ipc::Call& call, ipc::Responder responder) {
  auto request = ToolRequest::from_json(call.args["request"]);
  if (!request) {
    responder.reject(ipc::invalid_args_text("request", call.spec.name, request.error()));
    return;
  }
  CancelGuardPtr guard;
  if (request->call_id) guard = call.states.get<velora_tools::cancel::CancelState>()->register_call(*request->call_id);
  std::string label = call_label(*request);
  auto pending = std::make_shared<PendingCall>(std::move(responder), label, guard);
  if (guard) {
    // Fires at once for a call cancelled before it arrived.
    std::weak_ptr<PendingCall> weak = pending;
    guard->on_cancelled([weak] {
      if (auto p = weak.lock()) p->cancelled();
    });
  }
  state::Registry& app = call.states;
  const Table& table = bridge.table;
  bool started = bridge.start([pending, &app, &table, label = std::move(label), request = std::move(*request), guard] {
    Routed outcome = ToolResponse::failure("");
    try {
      outcome = commands::route_tool(table, app, label, request, guard);
    } catch (...) {
      pending->failed(exception_text(std::current_exception()));
      return;
    }
    pending->routed(std::move(outcome), guard);
  });
  if (!started) pending->failed("no thread for the tool call");
}

}  // namespace velora_lib::tool_router
