// web_search: the backend's search first, the fallback provider when it gives nothing usable.
#include "velora_tools/web_search.hpp"

#include <fmt/format.h>

#include "velora_base/text.hpp"
#include "velora_tools/trace.hpp"

namespace velora_tools::web_search {
namespace {

using json = nlohmann::json;
constexpr const char* kHint = "2–8 общих слов — названия, версии, текст ошибки";

std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Reason classify(const gateway::GatewayError& e) {
  if (e.status == 401) return {"нет аккаунта ВЕЛОРЫ", false};
  if (e.status == 402) return {"на счету 0 кредитов", true};
  if (e.code == "timeout") return {"таймаут", true};
  if (e.code == "network_unavailable") return {"нет связи", true};
  if (e.code == "insufficient_credits") return {"на счету 0 кредитов", true};
  if (e.status != 0) return {fmt::format("{} {}", e.status, e.code), true};
  return {e.code, true};
}

std::string shown_reason(const Reason& r) { return r.prefixed ? "шлюз: " + r.text : r.text; }

std::optional<std::string> trimmed_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  std::string t(velora_base::text::trim(*id));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t len = velora_base::text::decode_utf8(text, pos, cp);
    if (len > 0 && velora_base::text::is_space(cp)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
      pos += len;
      continue;
    }
    const std::size_t take = len > 0 ? len : 1;
    current.append(text.substr(pos, take));
    pos += take;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string collapse_space(std::string_view text) {
  std::string out;
  for (const auto& w : words(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::expected<Query, std::string> Query::from_args(const json& args) {
  const json* q = args.is_object() && args.contains("query") ? &args["query"] : nullptr;
  Query query;
  std::size_t word_count = 0;
  if (q && q->is_string()) {
    const auto pieces = words(q->get_ref<const std::string&>());
    word_count = pieces.size();
    query.text = collapse_space(q->get_ref<const std::string&>());
  }
  if (query.text.empty()) return std::unexpected(fmt::format("Нужен аргумент query: {}", kHint));
  const std::size_t chars = characters(query.text);
  if (chars > kMaxQueryChars) {
    return std::unexpected(fmt::format("Запрос длиннее {} знаков ({}): оставь {}", kMaxQueryChars, chars, kHint));
  }
  if (word_count > kMaxQueryWords) {
    return std::unexpected(fmt::format("В запросе {} слов, можно не больше {}: оставь {}", word_count, kMaxQueryWords, kHint));
  }
  const json* c = args.contains("count") ? &args["count"] : nullptr;
  if (!c || c->is_null()) {
    query.count = kDefaultCount;
  } else if ((c->is_number_unsigned() || (c->is_number_integer() && c->get<std::int64_t>() >= 0)) &&
             c->get<std::uint64_t>() >= 1 && c->get<std::uint64_t>() <= kMaxCount) {
    query.count = static_cast<std::uint32_t>(c->get<std::uint64_t>());
  } else {
    return std::unexpected(fmt::format("count — целое число от 1 до {}; без него вернётся {} результатов", kMaxCount, kDefaultCount));
  }
  return query;
}

json answer(const std::string& provider, const std::string& query, std::vector<json> hits,
            const std::optional<Reason>& reason) {
  return json{{"provider", provider},
              {"query", query},
              {"results", json(std::move(hits))},
              {"fallback_reason", reason ? json(shown_reason(*reason)) : json(nullptr)}};
}

std::expected<json, std::string> execute(gateway::Gateway* gateway, const Fallback* fallback, const json& args,
                                         const cancel::CancelGuard* guard, const std::optional<std::string>& task_id,
                                         const std::optional<std::string>& call_id) {
  auto query = Query::from_args(args);
  if (!query) return std::unexpected(query.error());
  auto call = trace::begin(fmt::format("web_search chars={} count={}", characters(query->text), query->count));

  auto finish = [&](std::expected<json, std::string> outcome) {
    if (outcome) {
      const json& a = *outcome;
      trace::line(fmt::format("-- web_search: {} results={} fallback={}", a["provider"].get<std::string>(),
                              a["results"].size(),
                              a["fallback_reason"].is_string() ? a["fallback_reason"].get<std::string>() : "-"));
    } else {
      trace::line(fmt::format("-- web_search: {}", outcome.error()));
    }
    return outcome;
  };

  Reason reason{"нет аккаунта ВЕЛОРЫ", false};
  if (gateway) {
    gateway::SearchRequest request;
    request.query = query->text;
    request.count = query->count;
    request.task_id = trimmed_id(task_id);
    request.call_id = trimmed_id(call_id);
    auto found = gateway->search(std::move(request), guard);
    if (!found) {
      if (found.error().code == "stopped") return finish(std::unexpected(std::string(kStopText)));
      reason = classify(found.error());
    } else if (!found->is_object() || !found->contains("results") || !(*found)["results"].is_array()) {
      reason = {"неожиданный ответ", true};
    } else if ((*found)["results"].empty()) {
      reason = {"ничего не найдено", true};
    } else {
      const json& results = (*found)["results"];
      std::vector<json> hits;
      for (std::size_t i = 0; i < results.size() && i < query->count; ++i) hits.push_back(results[i]);
      const std::string provider =
          found->contains("provider") && (*found)["provider"].is_string() ? (*found)["provider"].get<std::string>() : "yandex";
      json out = answer(provider, query->text, std::move(hits), std::nullopt);
      if (found->contains("credits_used") && (*found)["credits_used"].is_number()) out["credits_used"] = (*found)["credits_used"];
      return finish(std::move(out));
    }
  }

  if (!fallback) return finish(std::unexpected(fmt::format("Поиск недоступен: Яндекс — {}", reason.text)));
  if (guard && guard->is_cancelled()) return finish(std::unexpected(std::string(kStopText)));
  auto hits = fallback->find(query->text, query->count, guard);
  if (guard && guard->is_cancelled()) return finish(std::unexpected(std::string(kStopText)));
  if (hits && !hits->empty()) return finish(answer("duckduckgo", query->text, std::move(*hits), reason));
  const std::string failure = hits ? std::string("ничего не найдено") : hits.error();
  return finish(std::unexpected(fmt::format(
      "Поиск недоступен: Яндекс — {}; DuckDuckGo — {}. Можно открыть поисковик во встроенном браузере (enable_tools browser)",
      reason.text, failure)));
}

}  // namespace velora_tools::web_search
