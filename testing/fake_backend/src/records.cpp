#include "records.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace velora_testing {

namespace {

using Json = nlohmann::json;

constexpr std::array<const char*, 4> kBases = {"/finance/v1", "/memory/v1", "/vault/v1/notes", "/vault/v1/calendar"};

std::optional<std::pair<std::string, std::string>> split_base(const std::string& path) {
  for (const char* base : kBases) {
    const std::string b = base;
    if (path == b || path.rfind(b + "/", 0) == 0) return std::make_pair(b, path.substr(b.size()));
  }
  return std::nullopt;
}

std::int64_t to_int(const Json& v, std::int64_t fallback) {
  if (!v.is_number()) return fallback;
  return v.is_number_float() ? static_cast<std::int64_t>(v.get<double>()) : v.get<std::int64_t>();
}

std::int64_t query_int(const std::map<std::string, std::string>& query, const char* key, std::int64_t fallback) {
  auto it = query.find(key);
  if (it == query.end()) return fallback;
  try {
    return std::stoll(it->second);
  } catch (const std::exception&) {
    return fallback;
  }
}

RecordsSections::Answer error(int status, const std::string& code, const std::string& message) {
  return {status, {{"error", {{"code", code}, {"message", message}}}}};
}

}  // namespace

Json RecordsSections::default_rates() {
  return {{"date", "2026-01-15"}, {"base", "RUB"}, {"rates", {{"USD", 90.5}, {"EUR", 98.25}, {"CNY", 12.4}}}};
}

void RecordsSections::reset() {
  sections_.clear();
  rates_ = default_rates();
  last_account_.clear();
}

RecordsSections::Section& RecordsSections::section(const std::string& account, const std::string& base) {
  return sections_[account + "\n" + base];
}

std::optional<RecordsSections::Answer> RecordsSections::route(const std::string& method, const std::string& path,
                                                              const std::map<std::string, std::string>& query,
                                                              const Json& body, const std::string& account) {
  auto where = split_base(path);
  if (!where) return std::nullopt;
  const auto& [base, rest] = *where;
  last_account_ = account;
  Section& s = section(account, base);
  if (s.fail_next > 0) {
    --s.fail_next;
    return error(503, "provider_error", "Сервис недоступен");
  }
  if (method == "GET" && base == "/finance/v1" && rest == "/rates") return Answer{200, rates_};
  if (method == "GET" && rest == "/changes") {
    return Answer{200, changes(s, query_int(query, "since", 0), query_int(query, "limit", 500))};
  }
  if (method == "POST" && rest == "/batch") {
    if (!body.is_object()) return error(400, "bad_request", "Некорректный запрос");
    return Answer{200, batch(s, body)};
  }
  if (method == "POST" && rest == "/erase") {
    if (!body.is_object() || body.value("confirm", std::string()) != "erase") {
      return error(400, "bad_request", "Нужно подтверждение");
    }
    s.records.clear();
    ++s.epoch;
    ++s.rev;
    s.compacted_at = s.rev;
    return Answer{200, {{"ok", true}}};
  }
  return error(404, "not_found", "Нет такого пути");
}

Json RecordsSections::changes(Section& s, std::int64_t since, std::int64_t limit) const {
  since = std::max<std::int64_t>(0, since);
  limit = std::clamp<std::int64_t>(limit, 1, 500);
  const bool reset = since > 0 && since < s.compacted_at;
  const std::int64_t from = reset ? 0 : since;
  std::vector<const Json*> newer;
  for (const auto& [id, r] : s.records) {
    if (r["rev"].get<std::int64_t>() > from) newer.push_back(&r);
  }
  std::sort(newer.begin(), newer.end(),
            [](const Json* a, const Json* b) { return (*a)["rev"].get<std::int64_t>() < (*b)["rev"].get<std::int64_t>(); });
  const bool more = static_cast<std::int64_t>(newer.size()) > limit;
  Json records = Json::array();
  for (std::size_t i = 0; i < newer.size() && static_cast<std::int64_t>(i) < limit; ++i) records.push_back(*newer[i]);
  Json page = {{"records", records},
               {"rev", more ? records.back()["rev"].get<std::int64_t>() : s.rev},
               {"more", more},
               {"floor", s.epoch}};
  if (reset) page["reset"] = true;
  return page;
}

Json RecordsSections::batch(Section& s, const Json& body) {
  // A client whose floor is older than the last erase sends changes of a section that no longer exists.
  if (body.contains("floor") && body["floor"].is_number() && to_int(body["floor"], 0) < s.epoch) {
    return {{"erased", true}, {"results", Json::array()}};
  }
  Json results = Json::array();
  if (body.contains("changes") && body["changes"].is_array()) {
    for (const auto& change : body["changes"]) {
      if (!change.is_object() || !change.contains("id") || !change["id"].is_string() || !change.contains("updatedAt") ||
          !change["updatedAt"].is_number()) {
        continue;
      }
      results.push_back(apply(s, change));
    }
  }
  return {{"results", results}};
}

Json RecordsSections::apply(Section& s, const Json& change) {
  const std::string id = change["id"].get<std::string>();
  const std::int64_t updated = to_int(change["updatedAt"], 0);
  const bool deleted = change.value("deleted", false) == true;
  const std::int64_t base_rev = to_int(change.contains("baseRev") ? change["baseRev"] : Json(), 0);
  auto it = s.records.find(id);
  if (it != s.records.end()) {
    const Json& stored = it->second;
    if (base_rev != stored["rev"].get<std::int64_t>() && to_int(stored["updatedAt"], 0) >= updated) {
      if (stored["deleted"].get<bool>() && !deleted) return {{"id", id}, {"status", "gone"}};
      return {{"id", id}, {"status", "conflict"}, {"record", stored}};
    }
  }
  Json record = {{"id", id},
                 {"kind", change.contains("kind") && change["kind"].is_string() ? change["kind"] : Json("")},
                 {"updatedAt", updated},
                 {"deleted", deleted},
                 {"data", deleted || !change.contains("data") ? Json(nullptr) : change["data"]},
                 {"rev", ++s.rev}};
  s.records[id] = record;
  return {{"id", id}, {"status", "applied"}, {"rev", s.rev}};
}

std::optional<RecordsSections::Answer> RecordsSections::control(const std::string& path, const Json& body,
                                                                const std::string& signed_in) {
  if (path.rfind("/_control/records/", 0) != 0) return std::nullopt;
  const std::string op = path.substr(std::string("/_control/records/").size());
  if (op == "rates") {
    rates_ = body.is_object() && body.contains("rates") ? body["rates"] : default_rates();
    return Answer{200, {{"ok", true}}};
  }
  if (!body.is_object()) return error(400, "bad_request", "Нужен объект");
  const std::string base = body.value("section", std::string());
  if (!split_base(base)) return error(400, "bad_request", "Неизвестный раздел");
  const std::string account = body.value("account", last_account_.empty() ? signed_in : last_account_);
  Section& s = section(account, base);
  if (op == "put") {
    // One record ("record") or many in order ("records"); each gets the next revision.
    Json list = body.contains("records") && body["records"].is_array() ? body["records"] : Json::array({body.value("record", Json())});
    Json last;
    for (const auto& r : list) {
      if (!r.is_object() || !r.contains("id") || !r["id"].is_string()) return error(400, "bad_request", "Нужна запись с id");
    }
    for (const auto& r : list) {
      const bool deleted = r.value("deleted", false) == true;
      last = {{"id", r["id"]},
              {"kind", r.value("kind", std::string())},
              {"updatedAt", r.contains("updatedAt") && r["updatedAt"].is_number() ? r["updatedAt"] : Json(0)},
              {"deleted", deleted},
              {"data", deleted || !r.contains("data") ? Json(nullptr) : r["data"]},
              {"rev", ++s.rev}};
      s.records[r["id"].get<std::string>()] = last;
    }
    return Answer{200, last};
  }
  if (op == "fail") {
    s.fail_next = body.value("times", 1);
    return Answer{200, {{"ok", true}}};
  }
  if (op == "compact") {
    for (auto it = s.records.begin(); it != s.records.end();) {
      it = it->second["deleted"].get<bool>() ? s.records.erase(it) : std::next(it);
    }
    s.compacted_at = s.rev;
    return Answer{200, {{"ok", true}}};
  }
  if (op == "dump") {
    Json records = Json::array();
    for (const auto& [id, r] : s.records) records.push_back(r);
    return Answer{200, {{"rev", s.rev}, {"epoch", s.epoch}, {"compactedAt", s.compacted_at}, {"records", records}}};
  }
  return error(404, "not_found", "Нет такого пути управления");
}

}  // namespace velora_testing
