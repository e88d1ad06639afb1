#pragma once
// A stand-in for the cloud backend on 127.0.0.1: it speaks the backend's contract as the client sees
// it (sign-in paths, token refresh, /me, /config, the model gateway, search, vision, trace upload and
// the account paths the pages reach through the proxy), and lets a test script replies, inject
// faults (status codes, delays, HTML bodies, dropped connections) and read back every request.
// The same controls are reachable over HTTP under /_control/ for the standalone program.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora_testing {

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  // Announce the whole body but send only this many bytes of it, then close the connection.
  std::optional<std::size_t> drop_after;
  std::vector<std::pair<std::string, std::string>> headers;

  static FakeReply json(int status, const nlohmann::json& body);
  static FakeReply text(int status, std::string body, std::string content_type = "text/plain");
  static FakeReply html(int status, std::string page = "<html><body>502 Bad Gateway</body></html>");
  // {"error": {"code"?, "message"?, "details"?}} with the given status.
  static FakeReply error(int status, std::optional<std::string> code, std::optional<std::string> message = {},
                         std::optional<nlohmann::json> details = {});
  FakeReply&& after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
  }

  nlohmann::json to_json() const;
  static FakeReply from_json(const nlohmann::json& spec);
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::chrono::steady_clock::time_point at;

  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON; null when it is not JSON.
  nlohmann::json json() const;
  nlohmann::json to_json() const;
};

class FakeBackend {
 public:
  // Starts listening on 127.0.0.1 (port 0: a free one) before the constructor returns.
  explicit FakeBackend(int port = 0, std::size_t threads = 48);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  int port() const;
  std::string base_url() const;  // http://127.0.0.1:{port}
  // Blocks until stop() (the standalone program's main loop).
  void wait();
  void stop();

  // The next `times` requests to method+path get `reply` instead of the contract's answer (scripts
  // for one path are used in the order they were added; method "*" matches any method).
  void script(std::string method, std::string path, FakeReply reply, int times = 1);
  void clear_scripts();
  // Every later request to `path` (any method) waits this long before its contract answer.
  void set_delay(std::string path, std::chrono::milliseconds delay);
  // While held, requests to `path` are recorded and then wait until the hold is lifted: a test can
  // act while a request is surely in flight, whatever the machine's speed.
  void set_hold(std::string path, bool hold);

  // Model replies for /v1/chat/completions, used in order before the default answer: a whole
  // completion object, or the message alone via the helpers. With `call` set, the reply is served
  // only to the model call whose call_id ends with it ("-1", "-triage", "-check-1"); replies
  // without it go to any call, in order.
  void push_completion(nlohmann::json completion, std::string call = {});
  void push_chat_text(std::string content, std::string call = {});
  void push_chat_tool_call(std::string name, nlohmann::json arguments, std::string id = {}, std::string call = {});
  // "targets" of the default /v1/vision reply ({label, x, y} in picture pixels); null: none.
  void set_vision_targets(nlohmann::json targets);
  // The credit balance /me and /usage report (100 at start); may change mid-test.
  void set_credits(long long credits);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view path) const;
  std::size_t count(std::string_view path) const;
  void clear_requests();

  // Accounts and tokens.
  void add_account(const std::string& email, const std::string& password, nlohmann::json extra_user = {});
  // A refresh token the backend accepts for `email` (the account is made when missing).
  std::string issue_refresh_token(const std::string& email);
  bool refresh_token_valid(const std::string& token) const;
  // Lifetime given to new access tokens, in seconds (expires_in).
  void set_token_lifetime(long long seconds);
  // Last one-time code sent to an e-mail or phone.
  std::optional<std::string> last_code(const std::string& address) const;
  // The bytes stored by PUT to an upload address, by object key.
  std::optional<std::string> uploaded(const std::string& object_key) const;
  // /config answers the default configuration with this JSON merge patch applied.
  void set_config(const nlohmann::json& patch);
  // Terms state ({"accepted", "previously_accepted", "terms_version", "privacy_version"}, a merge
  // patch) of one account by its key (e-mail, phone, "guest:{hardware id}"), or with an empty key
  // of every account made from now on (not accepted at start).
  void set_legal(const nlohmann::json& patch, const std::string& account = {});
  // Offline: the server stops listening, so every connection is refused; back online it listens on
  // the same port again with everything it knew (accounts, tokens, scripts).
  void set_offline(bool offline);
  // Any control path of the README's table (for example "/_control/records/put"), with its JSON body;
  // answers the control's JSON reply.
  nlohmann::json control(const std::string& path, const nlohmann::json& body);
  // Forgets scripts, requests, accounts, tokens and uploads.
  void reset();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velora_testing
