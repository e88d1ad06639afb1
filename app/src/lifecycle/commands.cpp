// The page's lifecycle and update commands.

#include <memory>

#include "velora_lib/auto_update.hpp"
#include "velora_lib/config.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_lib/lifecycle.hpp"

namespace velora_lib::lifecycle {

using nlohmann::json;

namespace {
std::optional<std::string_view> optional_text(const json& v) {
  if (v.is_string()) return std::string_view(v.get_ref<const std::string&>());
  return std::nullopt;
}
}  // namespace

void register_commands(ipc::Router& router) {
  auto lc = [](const ipc::Call& call) { return call.states.get<LifecycleState>(); };
  const std::vector<ipc::StateNeed> needs_lc{ipc::needs<LifecycleState>("state")};

  router.handle("lifecycle_ui_ready", [lc](const ipc::Call& c) -> ipc::Result {
    lc(c)->ui_ready();
    return nullptr;
  }, needs_lc);
  router.handle("lifecycle_live_tasks", [lc](const ipc::Call& c) -> ipc::Result {
    return json(lc(c)->snapshot().active_tasks);
  }, needs_lc);
  router.handle("lifecycle_previous_exit", [](const ipc::Call&) -> ipc::Result {
    auto v = lifecycle_previous_exit();
    if (!v) return nullptr;
    return json::parse(to_json(*v).dump());
  });
  router.handle("lifecycle_exit_intent", [lc](const ipc::Call& c) -> ipc::Result {
    lc(c)->note_exit_intent(c.args["reason"].get<std::string>(), optional_text(c.args["detail"]));
    return nullptr;
  }, needs_lc);
  router.handle("lifecycle_task_started", [lc](const ipc::Call& c) -> ipc::Result {
    lc(c)->task_started(c.args["taskId"].get<std::string>());
    return nullptr;
  }, needs_lc);
  router.handle("lifecycle_task_progress", [lc](const ipc::Call& c) -> ipc::Result {
    lc(c)->task_progress(c.args["taskId"].get<std::string>(), c.args["calls"].get<std::uint32_t>(),
                         c.args["stage"].get<std::string>());
    return nullptr;
  }, needs_lc);
  router.handle("lifecycle_task_finished", [lc](const ipc::Call& c) -> ipc::Result {
    if (lc(c)->task_finished(c.args["taskId"].get<std::string>(), c.args["status"].get<std::string>())) {
      close_mail_sessions();
    }
    return nullptr;
  }, needs_lc);

  router.handle("trace_note", [](const ipc::Call& c) -> ipc::Result {
    trace::trace_note(c.args["scope"].get<std::string>(), c.args["message"].get<std::string>());
    return nullptr;
  });

  namespace au = auto_update;
  const std::vector<ipc::StateNeed> needs_au{ipc::needs<au::AutoUpdateState>("state")};
  router.handle("auto_update_prepare", [](const ipc::Call& c) -> ipc::Result {
    auto state = c.states.get<au::AutoUpdateState>();
    const double channel = c.args["onEvent"].get<double>();
    ipc::ChannelSink sink = c.channel;
    auto r = au::auto_update_prepare(*state, [sink, channel](const json& event) {
      if (sink) sink(channel, event);  // a failed send never fails the download
    });
    if (!r) return std::unexpected(json(r.error()));
    if (!*r) return nullptr;
    return json::parse((*r)->to_json().dump());
  }, needs_au);
  router.handle("auto_update_set_exit_policy", [](const ipc::Call& c) -> ipc::Result {
    c.states.get<au::AutoUpdateState>()->allowed_by_ui.store(c.args["allowed"].get<bool>());
    return nullptr;
  }, needs_au);
  router.handle("auto_update_take_outcome", [](const ipc::Call&) -> ipc::Result {
    auto r = au::auto_update_take_outcome(config::kVersion);
    if (!r) return nullptr;
    return json::parse(r->dump());
  });
  // On success the program restarts and the call is never answered.
  router.handle_deferred("auto_update_install_now", [](const ipc::Call& c, ipc::Responder responder) {
    auto state = c.states.get<au::AutoUpdateState>();
    auto r = au::auto_update_install_now(*state, c.args["reason"].get<std::string>());
    if (!r) {
      responder.reject(json(r.error()));
      return;
    }
    // Kept until the process is replaced, so the page is not told the call failed meanwhile.
    static auto* held = new std::vector<ipc::Responder>();
    held->push_back(std::move(responder));
  }, needs_au);
}

}  // namespace velora_lib::lifecycle
