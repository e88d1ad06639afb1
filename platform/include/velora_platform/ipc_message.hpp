#pragma once
// One message a page posts to the shell (see app/include/velora_lib/ipc_wire.md), parsed without
// trusting anything in it: the caller's label comes from the web view that posted it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velora_platform::ipc {

struct CommandCall {
  double id = 0;
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
};

struct Emit {
  std::optional<double> id;
  std::string event;
  std::optional<std::string> target;  // nullopt: every window
  nlohmann::json payload;
};

struct Refusal {
  std::optional<double> id;  // set when the message carried a usable id, so the page can be answered
  std::string reason;
};

struct PageMessage {
  std::optional<CommandCall> call;
  std::optional<Emit> emit;
};

// `body` is the JSON text of what the page posted (an object, or a string holding JSON text).
std::expected<PageMessage, Refusal> parse_page_message(std::string_view body, std::string_view caller_label);

// The JavaScript that answers call `id` in the page, and the one that delivers an event.
std::string resolve_script(double id, bool ok, const nlohmann::ordered_json& value);
std::string event_script(std::string_view event, const nlohmann::json& payload);
// The same for a payload whose keys must arrive in the order they were written.
std::string event_script_ordered(std::string_view event, const nlohmann::ordered_json& payload);
std::string channel_script(double channel, const nlohmann::json& message);

// Valid UTF-8 JSON text with every character past ASCII written as its \u escape (astral ones as
// their surrogate pair): the same value once parsed. WebKit keeps an ASCII string at one byte a
// character all the way into the page, where text holding a single Cyrillic letter is converted,
// carried and parsed at two. Nothing when the text is ASCII already, or when more than one
// character in nine is not (the escapes then cost the page more to parse than they save).
std::optional<std::string> ascii_json_text(std::string_view utf8);

}  // namespace velora_platform::ipc
