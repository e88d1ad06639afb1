// The request and response records of a tool call and the builders of the answer's data.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "velora_tools/dispatch.hpp"

namespace velora_tools::dispatch {

namespace {

using json = nlohmann::json;

constexpr std::string_view kFields[] = {"name", "args", "call_id", "task_id", "workspace_guard", "browser_session_id"};

// What arrived, the way the JSON reader names it in its refusals.
std::string unexpected_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_of(v), expected);
}

std::expected<std::optional<std::string>, std::string> optional_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return std::unexpected(invalid_type(v, "a string"));
}

std::optional<std::string>* optional_slot(ToolRequest& r, std::size_t index) {
  switch (index) {
    case 2: return &r.call_id;
    case 3: return &r.task_id;
    case 4: return &r.workspace_guard;
    case 5: return &r.browser_session_id;
    default: return nullptr;
  }
}

// `Value` is `json&&` when the parsed request is taken apart: its arguments are moved, never copied.
template <class Value>
std::expected<void, std::string> set_field(ToolRequest& r, std::size_t index, Value&& v) {
  if (index == 0) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    r.name = v.template get<std::string>();
    return {};
  }
  if (index == 1) {
    r.args = std::forward<Value>(v);
    return {};
  }
  auto text = optional_text(v);
  if (!text) return std::unexpected(text.error());
  *optional_slot(r, index) = std::move(*text);
  return {};
}

template <class Value>
std::expected<ToolRequest, std::string> request_from(Value&& value) {
  // Each member is handed on as `value` itself was: moved out of a parsed request, copied otherwise.
  const auto pass = [](json& member) -> Value&& { return static_cast<Value&&>(member); };
  ToolRequest r;
  if (value.is_object()) {
    bool has_name = false;
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
      auto it = value.find(kFields[i]);
      if (it == value.end()) continue;
      if (i == 0) has_name = true;
      if (auto ok = set_field(r, i, pass(const_cast<json&>(*it))); !ok) return std::unexpected(ok.error());
    }
    if (!has_name) return std::unexpected("missing field `name`");
    return r;
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected("invalid length 0, expected struct ToolRequest with 6 elements");
    if (value.size() > std::size(kFields)) {
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto ok = set_field(r, i, pass(const_cast<json&>(value[i]))); !ok) return std::unexpected(ok.error());
    }
    return r;
  }
  return std::unexpected(invalid_type(value, "struct ToolRequest"));
}

// Deeper requests are refused while reading: copying, comparing or destroying a value recurses once per
// level, and a tool thread's stack is far smaller than what 100,000 levels would need.
constexpr std::size_t kMaxDepth = 256;

// Builds the value as the plain reader does, and on the way sees keys given twice at the top and the
// nesting depth, in one linear pass (a parse callback rescans the parent container after every value).
class RequestReader : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit RequestReader(json& root) : json_sax_dom_parser(root, true) {}

  bool start_object(std::size_t len) {
    if (!enter(true)) return false;
    return json_sax_dom_parser::start_object(len);
  }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t len) {
    if (!enter(false)) return false;
    return json_sax_dom_parser::start_array(len);
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  bool key(std::string& name) {
    if (depth_ == 1 && top_is_object_ && !duplicate_) {
      bool known = std::find(std::begin(kFields), std::end(kFields), name) != std::end(kFields);
      if (known && !seen_.insert(name).second) duplicate_ = name;
    }
    return json_sax_dom_parser::key(name);
  }

  bool too_deep() const { return too_deep_; }
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  bool enter(bool object) {
    if (depth_ == 0) top_is_object_ = object;
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  bool too_deep_ = false;
  std::set<std::string> seen_;
  std::optional<std::string> duplicate_;
};

}  // namespace

std::expected<ToolRequest, std::string> ToolRequest::from_json(const json& value) { return request_from(value); }

std::expected<ToolRequest, std::string> ToolRequest::parse(std::string_view text) {
  // A parsed value keeps only one of two equal keys, so a duplicate can only be seen while reading.
  json value;
  RequestReader reader(value);
  try {
    json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (reader.too_deep())
    return std::unexpected(fmt::format("recursion limit exceeded: the request nests deeper than {} levels", kMaxDepth));
  if (reader.duplicate()) return std::unexpected(fmt::format("duplicate field `{}`", *reader.duplicate()));
  return request_from(std::move(value));
}

ToolResponse ToolResponse::failure(std::string text) {
  ToolResponse r;
  r.ok = false;
  r.error = std::move(text);
  return r;
}

ToolResponse ToolResponse::success(nlohmann::ordered_json data) {
  ToolResponse r;
  r.ok = true;
  r.data = std::move(data);
  return r;
}

ToolResponse ToolResponse::artifact(nlohmann::ordered_json data, nlohmann::ordered_json artifact) {
  ToolResponse r;
  r.ok = true;
  r.data = std::move(data);
  r.artifacts.push_back(std::move(artifact));
  return r;
}

ToolResponse ToolResponse::success_text(json_text::Dumped data) {
  ToolResponse r;
  r.ok = true;
  r.data_text = std::move(data);
  return r;
}

nlohmann::ordered_json ToolResponse::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = ok;
  if (data_text) out["data"] = nlohmann::ordered_json::parse(data_text->text());
  else if (data) out["data"] = *data;
  if (error) out["error"] = *error;
  if (!artifacts.empty()) out["artifacts"] = artifacts;
  return out;
}

std::string ToolResponse::dump() const {
  constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;
  if (!data_text) return to_json().dump(-1, ' ', false, kReplace);
  // The members in to_json()'s order, the data spliced in as its text.
  std::string out = ok ? R"({"ok":true,"data":)" : R"({"ok":false,"data":)";
  out.reserve(out.size() + data_text->text().size() + 64);
  out += data_text->text();
  if (error) out += R"(,"error":)" + nlohmann::ordered_json(*error).dump(-1, ' ', false, kReplace);
  if (!artifacts.empty()) out += R"(,"artifacts":)" + nlohmann::ordered_json(artifacts).dump(-1, ' ', false, kReplace);
  out += '}';
  return out;
}

nlohmann::ordered_json artifact(std::string_view path, std::string_view kind) {
  // The last component, ignoring trailing slashes and "." components; the whole path when there
  // is none (the root, "..", ".").
  std::string_view p = path;
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
      p.remove_suffix(2);
      if (p.empty()) p = "/";
      continue;
    }
    break;
  }
  std::string_view last = p;
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) last = p.substr(slash + 1);
  std::string name = (last.empty() || last == "." || last == "..") ? std::string(path) : std::string(last);
  nlohmann::ordered_json a = nlohmann::ordered_json::object();
  a["name"] = name;
  a["path"] = std::string(path);
  a["kind"] = std::string(kind);
  return a;
}

json file_change_data(std::string_view path, const std::optional<std::string>& backup_id) {
  json d = json::object();
  d["path"] = std::string(path);
  if (backup_id) d["backup_id"] = *backup_id;
  return d;
}

json merged(json base, const json& extra) {
  if (!base.is_object() || !extra.is_object()) return base;
  for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
  return base;
}

}  // namespace velora_tools::dispatch
