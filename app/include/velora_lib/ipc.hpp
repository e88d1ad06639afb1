#pragma once
// The IPC invoke handler: the table of the 126 application commands, argument reading, the router
// that runs a command synchronously or on the run time and answers exactly once, and the front
// door that takes one page message, checks the calling window's access list and hands it on.
// Plain C++ (no GTK), so it is tested headless.

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_lib/state.hpp"

namespace velora_lib::acl {
class AccessList;
}

namespace velora_lib::ipc {

enum class Kind { Sync, Async };
enum class ArgType { Text, Bool, Float, U16, U32, U64, Json, TextList, Record, Channel };

struct ArgSpec {
  std::string_view key;  // camelCase payload key
  ArgType type;
  bool optional;
};

struct CommandSpec {
  std::string_view name;
  Kind kind;
  std::vector<ArgSpec> args;
  bool backend_error;  // rejects with the backend error record instead of a text
};

// The 126 commands, in the order of the command table.
const std::vector<CommandSpec>& command_table();
// Exact, case-sensitive lookup; nullptr for a name that is not a command.
const CommandSpec* find_command(std::string_view name);

// The shell's own refusal texts.
std::string not_found_text(std::string_view name);
std::string not_allowed_text(std::string_view name);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);
std::string state_not_managed_text(std::string_view field, std::string_view command);
std::string unavailable_text(std::string_view command);

// Answers one call exactly once. Copies share one answer; when the last copy goes without an
// answer the call is rejected, so a page never waits forever.
class Responder {
 public:
  // Answers keep their members in the order the command built them: several records have a fixed
  // order that pages and peers read as text.
  using Sink = std::function<void(bool ok, nlohmann::ordered_json value)>;
  // An answer that is JSON text already (what the value's dump() writes), sent on as it is.
  using TextSink = std::function<void(bool ok, std::string json_text)>;
  Responder(std::string command, Sink sink, TextSink text_sink = {});
  bool resolve(nlohmann::ordered_json value) const;  // false when already answered
  // The answer as its JSON text; without a text sink it is parsed for the value sink.
  bool resolve_text(std::string json_text) const;
  bool reject(nlohmann::ordered_json value) const;
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Sends one message of a channel argument to the calling page.
using ChannelSink = std::function<void(double channel, nlohmann::json message)>;

struct Invocation {
  std::string command;
  nlohmann::json payload = nlohmann::json::object();
  std::string window_label;
  std::string webview_label;
  Responder responder;
  ChannelSink channel;  // may be empty
};

// What a command's implementation sees.
struct Call {
  const CommandSpec& spec;
  const nlohmann::json& args;  // every argument of the command present; an absent optional is null
  const std::string& window_label;
  state::Registry& states;
  const ChannelSink& channel;
};

// Ok value, or the error value (a text, or the backend error record).
using Result = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;
using Handler = std::function<Result(const Call&)>;
// A command that answers later, from whichever event ends it (a completion, a cancel): it keeps
// the call's Responder and returns at once. The Call dies when it returns; copy what is needed.
using DeferredHandler = std::function<void(const Call&, Responder)>;

// A managed state a command needs, checked before its arguments.
struct StateNeed {
  std::string field;
  std::type_index type;
};
template <typename T>
StateNeed needs(std::string field) {
  return StateNeed{std::move(field), std::type_index(typeid(T))};
}

// Reads the arguments of a command in the table's order; the first failure is the error text.
std::expected<nlohmann::json, std::string> read_args(const CommandSpec& spec, const nlohmann::json& payload);

class Router {
 public:
  using Spawner = std::function<void(std::function<void()>)>;
  Router(state::Registry& states, Spawner async_spawn);

  // Attaches the implementation of a table command; false for a name not in the table.
  bool handle(std::string_view name, Handler fn, std::vector<StateNeed> states = {});
  bool handle_deferred(std::string_view name, DeferredHandler fn, std::vector<StateNeed> states = {});
  bool has_handler(std::string_view name) const;
  // The names `handle` and `handle_deferred` turned away, in the order they came: an implementation
  // attached under a name the table lacks would otherwise never run, and nothing would tell.
  std::vector<std::string> refused() const;

  // The invoke handler: false when the name is not a command (nothing answered); otherwise the
  // call is answered exactly once, at once for a synchronous command, from the run time for an
  // asynchronous one.
  bool invoke(Invocation inv) const;

 private:
  struct Entry {
    Handler fn;
    std::vector<StateNeed> states;
    DeferredHandler deferred;  // set instead of fn
  };
  void run(const CommandSpec& spec, const std::shared_ptr<const Entry>& entry, const Invocation& inv) const;
  bool refuse(std::string_view name);  // notes a name not in the table; false

  state::Registry& states_;
  Spawner spawn_;
  mutable std::shared_mutex mutex_;  // commands may be attached while calls run
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> handlers_;
  std::vector<std::string> refused_;
};

// The process's router (async commands on the run time's blocking pool).
Router& router();

// ---- the front door: one page message ----

struct Caller {
  std::string window_label;
  std::string webview_label;
  bool local_origin = false;
};

// A shell plugin command ("plugin:window|minimize"), run on the main thread.
using PluginHandler = std::function<Result(const Caller&, const nlohmann::json& args)>;

struct FrontDoorHooks {
  // Sends an answer to the calling web view.
  std::function<void(const std::string& webview_label, double id, bool ok, const nlohmann::ordered_json& value)> answer;
  // Delivers an event (target nullopt: every window).
  std::function<void(const std::optional<std::string>& target, const std::string& event, const nlohmann::json& payload)>
      emit;
  // Sends a channel message to a web view.
  std::function<void(const std::string& webview_label, double channel, const nlohmann::json& message)> channel;
  // Records a refusal in the trace log.
  std::function<void(const std::string& message)> trace;
  // `answer` for an answer written as JSON text already; without it such answers go through `answer`.
  std::function<void(const std::string& webview_label, double id, bool ok, std::string json_text)> answer_text = {};
};

class FrontDoor {
 public:
  FrontDoor(const Router& router, const acl::AccessList& acl, std::map<std::string, PluginHandler> plugins,
            FrontDoorHooks hooks);
  // Never throws; every accepted call is answered once, every refusal traced.
  void on_message(const Caller& caller, std::string_view body) const;

 private:
  void refuse(const Caller& caller, std::optional<double> id, const std::string& text,
              const std::string& reason) const;
  const Router& router_;
  const acl::AccessList& acl_;
  std::map<std::string, PluginHandler, std::less<>> plugins_;
  FrontDoorHooks hooks_;
};

}  // namespace velora_lib::ipc
