#pragma once
// The personal-records sections of the fake backend: per account and section a revision counter,
// the records with their revisions (tombstones included), the erase epoch handed out as `floor` and
// a compaction point below which a pull must start over. Callers hold the backend's lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velora_testing {

class RecordsSections {
 public:
  struct Answer {
    int status = 200;
    nlohmann::json body;
  };

  // A request under one of the section paths, for a signed-in account; nullopt for other paths.
  std::optional<Answer> route(const std::string& method, const std::string& path,
                              const std::map<std::string, std::string>& query, const nlohmann::json& body,
                              const std::string& account);
  // /_control/records/{put,fail,compact,dump,rates}; nullopt for other paths. Without an "account" in
  // the body the account that last used a section is meant, else `signed_in`.
  std::optional<Answer> control(const std::string& path, const nlohmann::json& body, const std::string& signed_in);
  void reset();

 private:
  struct Section {
    std::int64_t rev = 0;
    std::int64_t epoch = 1;
    std::int64_t compacted_at = 0;
    int fail_next = 0;
    std::map<std::string, nlohmann::json> records;  // id -> {id, kind, updatedAt, deleted, data, rev}
  };
  std::map<std::string, Section> sections_;  // "{account}\n{base}"
  nlohmann::json rates_ = default_rates();
  std::string last_account_;

  static nlohmann::json default_rates();
  Section& section(const std::string& account, const std::string& base);
  nlohmann::json changes(Section& s, std::int64_t since, std::int64_t limit) const;
  nlohmann::json batch(Section& s, const nlohmann::json& body);
  nlohmann::json apply(Section& s, const nlohmann::json& change);
};

}  // namespace velora_testing
