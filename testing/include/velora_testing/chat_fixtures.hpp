#pragma once
// Stored chats as the main window writes them, made up for the suites and benchmarks that need many
// or long ones: each exchange is a request and the finished task that answered it, with the logs,
// tool calls and events a three-step file task leaves (about 4 KB, as a real one).

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velora_testing::chat_fixtures {

using nlohmann::json;

// An ISO time `seconds` after 2026-01-01T00:00:00Z.
inline std::string stamp(long long seconds) {
  const long long day = seconds / 86400, rest = seconds % 86400;
  // Days of 2026 onwards, months taken as 28 days: only the order of the stamps matters.
  const long long year = 2026 + day / 336, month = day % 336 / 28 + 1, mday = day % 28 + 1;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", year, month, mday, rest / 3600, rest / 60 % 60, rest % 60);
}

// The `n`-th exchange of a chat: the user's request and the assistant's finished task; `marker` is
// put in the request and the answer so that a test can find them, and so is «n».
inline std::vector<json> exchange(const std::string& chat, int n, long long at, const std::string& marker) {
  const std::string id = fmt::format("{}-{}", chat, n);
  const std::string t0 = stamp(at), t1 = stamp(at + 1), t2 = stamp(at + 2);
  // «n» is found by a search for it alone.
  const std::string request = fmt::format("Прочитай отчёт «{}» и сверь итоги ({})", n, marker);
  const std::string answer = fmt::format("Сверила отчёт «{}»: итоги сходятся, расхождений нет ({}).", n, marker);
  json logs = json::array();
  json calls = json::array();
  json events = json::array({{{"id", id + "-e0"}, {"kind", "task_created"}, {"at", t0}, {"label", request}},
                             {{"id", id + "-e1"}, {"kind", "understanding_started"}, {"at", t0}, {"label", "Начато понимание задачи"}}});
  logs.push_back({{"id", id + "-l0"}, {"at", t0}, {"kind", "system"}, {"title", "Задача принята"}, {"service", true}, {"detail", "Модель: auto"}});
  for (int step = 0; step < 3; ++step) {
    const std::string call = fmt::format("{}-c{}", id, step);
    const std::string path = fmt::format("/home/user/Документы/отчёт-{}-{}.txt", n, step);
    const std::string target = fmt::format("отчёт-{}-{}.txt", n, step);
    logs.push_back({{"id", call + "-t"}, {"at", t1}, {"kind", "tool"}, {"title", "Читаю файл — " + target},
                    {"toolCall", {{"name", "read_file"}, {"callId", call}, {"target", target}}}, {"detail", json({{"path", path}}).dump()}});
    logs.push_back({{"id", call + "-o"}, {"at", t1}, {"kind", "observation"}, {"title", "Действие выполнено"},
                    {"toolCall", {{"name", "read_file"}, {"callId", call}, {"target", target}}}, {"durationMs", 20 + step},
                    {"titleKey", "run.steps.done"},
                    {"detail", json({{"bytes", 240}, {"content", "Итого по разделу: 1 240 500,00 ₽\nНДС: 206 750,00 ₽\n"}, {"path", path}}).dump()}});
    calls.push_back({{"call", {{"id", call}, {"name", "read_file"}, {"args", {{"path", path}}}}}, {"durationMs", 20 + step}, {"result", {{"ok", true}}}});
    events.push_back({{"id", call + "-e"}, {"kind", "tool_started"}, {"at", t1}, {"label", "Читаю файл — " + target}});
  }
  logs.push_back({{"id", id + "-lr"}, {"at", t2}, {"kind", "result"}, {"title", "Задача завершена"}, {"titleKey", "run.finish.completed"}, {"detail", answer}});
  events.push_back({{"id", id + "-er"}, {"kind", "result_ready"}, {"at", t2}, {"label", "Результат готов"}});
  json task = {{"id", id + "-task"}, {"title", request}, {"request", request}, {"amendments", json::array()}, {"plan", json::array()},
               {"logs", logs}, {"toolCalls", calls}, {"provider", "velora"}, {"model", "auto"},
               {"usage", {{"inputTokens", 480}, {"cachedInputTokens", 0}, {"outputTokens", 64}}}, {"startedAt", t0},
               {"status", "completed"}, {"source", "main"}, {"events", events}, {"heartbeatAt", t0}, {"artifacts", json::array()},
               {"checks", json::array()}, {"summary", answer}, {"finishedAt", t2}, {"durationMs", 2000}, {"workMs", 1900},
               {"fileChanges", json::array()}};
  return {{{"id", id + "-u"}, {"role", "user"}, {"content", request}, {"createdAt", t0}},
          {{"id", id + "-a"}, {"role", "assistant"}, {"content", ""}, {"createdAt", t0}, {"task", task}}};
}

// A chat of `exchanges` exchanges whose last change was at `updated` (seconds, see stamp), owned by
// `owner` (none when empty).
inline json chat(const std::string& id, const std::string& title, int exchanges, long long updated, const std::string& owner = {}) {
  json messages = json::array();
  for (int n = 0; n < exchanges; ++n) {
    for (auto& m : exchange(id, n, updated - 10LL * (exchanges - n), title)) messages.push_back(std::move(m));
  }
  json c = {{"id", id}, {"title", title}, {"titleSource", "user"}, {"createdAt", stamp(updated - 10LL * exchanges - 10)},
            {"updatedAt", stamp(updated)}, {"messages", messages}};
  if (!owner.empty()) c["owner"] = owner;
  return c;
}

// Writes chats into `<data root>/chats` with an index naming them in the given order.
inline void write_store(const std::filesystem::path& data_root, const std::vector<json>& chats) {
  const auto dir = data_root / "chats";
  std::filesystem::create_directories(dir);
  json ids = json::array();
  for (const auto& c : chats) {
    std::ofstream(dir / (c["id"].get<std::string>() + ".json"), std::ios::binary) << c.dump();
    ids.push_back(c["id"]);
  }
  std::ofstream(dir / "index.json", std::ios::binary) << ids.dump();
}

}  // namespace velora_testing::chat_fixtures
