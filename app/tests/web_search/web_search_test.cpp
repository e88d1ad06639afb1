// web_search: the argument rules, the backend's outcomes through the real client and the fake
// backend, and the fallback provider against a results page served on loopback.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "backend/backend_support.hpp"
#include "velora_lib/gateway_tools.hpp"
#include "velora_lib/web_search.hpp"
#include "velora_tools/trace.hpp"
#include "velora_tools/web_search.hpp"

using namespace std::chrono_literals;
using velora_testing::FakeReply;
using Json = nlohmann::json;
namespace ws = velora_tools::web_search;
using velora_lib::web_search::DuckDuckGo;

namespace {

const std::string kHint = "2–8 общих слов — названия, версии, текст ошибки";

// A fallback that answers what it is told and counts its calls.
struct ScriptedFallback : ws::Fallback {
  std::expected<std::vector<Json>, std::string> outcome = std::vector<Json>{Json{{"title", "t"}, {"url", "https://e.org/"}}};
  mutable std::atomic<int> calls{0};
  std::expected<std::vector<Json>, std::string> find(const std::string&, std::uint32_t,
                                                     const velora_tools::cancel::CancelGuard*) const override {
    ++calls;
    return outcome;
  }
};

std::string repeat(const std::string& piece, int n, const std::string& sep = "") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? sep : "") + piece;
  return out;
}

TEST(WebSearchArgs, QueryAndCountRules) {
  struct Case {
    Json args;
    std::optional<std::string> error;  // nothing: accepted
    std::string query = {};
    std::uint32_t count = 8;
  };
  const std::string too_long = "Запрос длиннее 400 знаков (401): оставь " + kHint;
  const std::string count_error = "count — целое число от 1 до 10; без него вернётся 8 результатов";
  std::vector<Case> cases = {
      {{{"query", "  курс \t\n доллара  "}}, std::nullopt, "курс доллара"},
      {{{"query", "я" + repeat("я", 399)}}, std::nullopt, repeat("я", 400)},
      {{{"query", repeat("я", 401)}}, too_long},
      {{{"query", "  " + repeat("я", 400) + "   "}}, std::nullopt, repeat("я", 400)},
      {{{"query", repeat("w", 40, " ")}}, std::nullopt, repeat("w", 40, " ")},
      {{{"query", repeat("w", 41, "  ")}}, "В запросе 41 слов, можно не больше 40: оставь " + kHint},
      {{{"query", " \u00a0 "}}, "Нужен аргумент query: " + kHint},
      {{{"query", 5}}, "Нужен аргумент query: " + kHint},
      {Json::object(), "Нужен аргумент query: " + kHint},
      {{{"query", "a"}, {"count", 10}}, std::nullopt, "a", 10},
      {{{"query", "a"}, {"count", 1}}, std::nullopt, "a", 1},
      {{{"query", "a"}, {"count", nullptr}}, std::nullopt, "a", 8},
      {{{"query", "a"}, {"count", 0}}, count_error},
      {{{"query", "a"}, {"count", 11}}, count_error},
      {{{"query", "a"}, {"count", -1}}, count_error},
      {{{"query", "a"}, {"count", 5.0}}, count_error},
      {{{"query", "a"}, {"count", "5"}}, count_error},
      {{{"query", "a"}, {"count", true}}, count_error},
  };
  for (const auto& c : cases) {
    auto q = ws::Query::from_args(c.args);
    if (c.error) {
      ASSERT_FALSE(q.has_value()) << c.args;
      EXPECT_EQ(q.error(), *c.error);
      // The tool answers the same text and asks nobody.
      ScriptedFallback fallback;
      EXPECT_EQ(ws::execute(nullptr, &fallback, c.args, nullptr, {}, {}).error(), *c.error);
      EXPECT_EQ(fallback.calls, 0);
    } else {
      ASSERT_TRUE(q.has_value()) << c.args << q.error();
      EXPECT_EQ(q->text, c.query);
      EXPECT_EQ(q->count, c.count);
    }
  }
}

struct BackendOutcomes : ::testing::Test {
  velora_test::BackendHarness h;
  velora_lib::backend::BackendGateway gateway{h.state};
  ScriptedFallback fallback;

  void SetUp() override {
    h.seed_refresh_token();
    velora_tools::trace::test_hooks::reset();  // the trace log follows this test's HOME
  }

  std::expected<Json, std::string> search(Json args = {{"query", "курс доллара"}},
                                          std::optional<std::string> task = "task-1",
                                          std::optional<std::string> call = "c1") {
    return ws::execute(&gateway, &fallback, args, nullptr, task, call);
  }
};

TEST_F(BackendOutcomes, AnswersFromTheBackendAreSlicedAndCopied) {
  Json ten = Json::array();
  for (int i = 1; i <= 10; ++i) ten.push_back({{"title", std::to_string(i)}, {"rank", i}});
  h.fake.script("POST", "/v1/search", FakeReply::json(200, {{"results", ten}, {"provider", "bing"}, {"credits_used", 1}}));
  auto r = search({{"query", "  курс   доллара "}, {"count", 3}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->dump(), Json({{"credits_used", 1},
                             {"fallback_reason", nullptr},
                             {"provider", "bing"},
                             {"query", "курс доллара"},
                             {"results", {ten[0], ten[1], ten[2]}}})
                           .dump());
  EXPECT_EQ(h.fake.requests("/v1/search").at(0).body,
            R"({"query":"курс доллара","count":3,"task_id":"task-1","call_id":"c1"})");

  // The fake's own answer: no provider ("yandex"), a text credits_used is not copied.
  h.fake.script("POST", "/v1/search", FakeReply::json(200, {{"results", {1, 2}}, {"credits_used", "1"}}));
  auto plain = search({{"query", "q"}}, " ", "\t");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)["provider"], "yandex");
  EXPECT_FALSE(plain->contains("credits_used"));
  EXPECT_EQ(h.fake.requests("/v1/search").at(1).body, R"({"query":"q","count":8})");
  EXPECT_EQ(fallback.calls, 0);
}

TEST_F(BackendOutcomes, EveryFailureChoosesTheFallbackWithItsReason) {
  struct Case {
    std::vector<FakeReply> replies;
    std::string reason;
  };
  std::vector<Case> cases = {
      {{FakeReply::error(402, "payment", "x")}, "шлюз: на счету 0 кредитов"},
      {{FakeReply::error(504, "timeout", "x")}, "шлюз: таймаут"},
      {{FakeReply::error(403, "insufficient_credits", "x")}, "шлюз: на счету 0 кредитов"},
      {{FakeReply::error(500, "boom", "x")}, "шлюз: 500 boom"},
      {{FakeReply::json(200, {{"provider", "yandex"}})}, "шлюз: неожиданный ответ"},
      {{FakeReply::json(200, {{"results", "много"}})}, "шлюз: неожиданный ответ"},
      {{FakeReply::json(200, {{"results", Json::array()}})}, "шлюз: ничего не найдено"},
      // Last: a refused token may end the session.
      {{FakeReply::error(401, "timeout", "x"), FakeReply::error(401, "timeout", "x")}, "нет аккаунта ВЕЛОРЫ"},
  };
  for (const auto& c : cases) {
    h.fake.clear_scripts();
    for (const auto& reply : c.replies) h.fake.script("POST", "/v1/search", reply);
    auto r = search();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["provider"], "duckduckgo");
    EXPECT_EQ((*r)["fallback_reason"], c.reason);
    EXPECT_EQ((*r)["results"], fallback.outcome.value());
    EXPECT_FALSE(r->contains("credits_used"));
  }

  // A refused connection: "нет связи"; both providers failing give the two-provider text.
  auto dead = velora_lib::backend::BackendState::with_settings("dev-1", "1.6.7", "http://127.0.0.1:1", velora_test::kKey,
                                                                h.keychain.store());
  velora_lib::backend::BackendGateway offline(dead);
  fallback.outcome = std::unexpected(std::string("нет связи"));
  EXPECT_EQ(ws::execute(&offline, &fallback, {{"query", "q"}}, nullptr, {}, {}).error(),
            "Поиск недоступен: Яндекс — нет связи; DuckDuckGo — нет связи. Можно открыть поисковик во встроенном "
            "браузере (enable_tools browser)");
  fallback.outcome = std::vector<Json>{};
  EXPECT_EQ(ws::execute(nullptr, &fallback, {{"query", "q"}}, nullptr, {}, {}).error(),
            "Поиск недоступен: Яндекс — нет аккаунта ВЕЛОРЫ; DuckDuckGo — ничего не найдено. Можно открыть поисковик во "
            "встроенном браузере (enable_tools browser)");
  EXPECT_EQ(ws::execute(nullptr, nullptr, {{"query", "q"}}, nullptr, {}, {}).error(),
            "Поиск недоступен: Яндекс — нет аккаунта ВЕЛОРЫ");
}

TEST_F(BackendOutcomes, AStopNeverAsksTheFallback) {
  velora_tools::cancel::CancelState cancels;
  auto guard = cancels.register_call("c1");
  cancels.cancel("c1");
  auto r = ws::execute(&gateway, &fallback, {{"query", "q"}}, guard.get(), "t", "c1");
  EXPECT_EQ(r.error(), "Поиск остановлен пользователем");
  EXPECT_EQ(fallback.calls, 0);
  EXPECT_EQ(h.fake.count("/v1/search"), 0u);
  // A stop while the backend has not answered: the call returns while the answer is still held.
  auto second = cancels.register_call("c2");
  h.fake.set_hold("/v1/search", true);
  std::thread stopper([&] {
    while (h.fake.count("/v1/search") == 0) std::this_thread::sleep_for(10ms);
    cancels.cancel("c2");
  });
  r = ws::execute(&gateway, &fallback, {{"query", "q"}}, second.get(), "t", "c2");
  stopper.join();
  h.fake.set_hold("/v1/search", false);
  EXPECT_EQ(r.error(), "Поиск остановлен пользователем");
  EXPECT_EQ(fallback.calls, 0);
}

// ---- the fallback provider against a page on loopback ----

struct ResultsPage : ::testing::Test {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mutex;
  std::vector<httplib::Request> received;
  std::function<void(const httplib::Request&, httplib::Response&)> answer;

  void SetUp() override {
    server.Post("/html/", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        received.push_back(req);
      }
      answer(req, res);
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    for (int i = 0; i < 200 && !server.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    server.stop();
    thread.join();
  }
  std::string endpoint() const { return "http://html.ddg.localhost:" + std::to_string(port) + "/html/"; }
};

std::string result_block(const std::string& href, const std::string& title, const std::string& snippet,
                         const std::string& cls = "result results_links") {
  return "<div class=\"" + cls + "\"><h2><a rel=\"nofollow\" class=\"result__a\" href=\"" + href + "\">" + title +
         "</a></h2><a class=\"result__snippet\" href=\"" + href + "\">" + snippet + "</a></div>\n";
}

TEST_F(ResultsPage, PostsTheFormAndReadsTheHits) {
  answer = [this](const httplib::Request&, httplib::Response& res) {
    std::string page = "<html><body>";
    page += result_block("/l/?kh=-1&amp;uddg=https%3A%2F%2Fexample.org%2Fa%3Fb%3D1", "Первый <b>результат</b>", "Текст&nbsp;один");
    page += result_block("http://other.example/x", "Second", "two", "result result--ad");
    page += result_block("//html.ddg.localhost:" + std::to_string(port) + "/l/?uddg=http%3A%2F%2Fwww.Site.ru%3A8080%2F",
                         "Второй", "");
    page += "</body></html>";
    res.set_content(page, "text/html; charset=utf-8");
  };
  DuckDuckGo ddg(endpoint());
  EXPECT_EQ(ddg.service_domain(), "ddg.localhost");
  auto hits = ddg.find("курс доллара 2026", 8, nullptr);
  ASSERT_TRUE(hits.has_value()) << hits.error();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0], Json({{"title", "Первый результат"}, {"url", "https://example.org/a?b=1"}, {"domain", "example.org"},
                              {"snippet", "Текст один"}}));
  EXPECT_EQ((*hits)[1]["url"], "http://www.Site.ru:8080/");
  EXPECT_EQ((*hits)[1]["domain"], "www.site.ru");
  EXPECT_EQ((*hits)[1]["snippet"], "");

  ASSERT_EQ(received.size(), 1u);
  const auto& req = received[0];
  EXPECT_EQ(req.body, "q=%D0%BA%D1%83%D1%80%D1%81+%D0%B4%D0%BE%D0%BB%D0%BB%D0%B0%D1%80%D0%B0+2026&kl=ru-ru");
  EXPECT_EQ(req.get_header_value("User-Agent"), velora_lib::web_search::kUserAgent);
  EXPECT_EQ(req.get_header_value("Accept"), "text/html,application/xhtml+xml");
  EXPECT_EQ(req.get_header_value("Accept-Language"), "ru-RU,ru;q=0.9");
  EXPECT_EQ(req.get_header_value("Referer"), "http://html.ddg.localhost:" + std::to_string(port) + "/");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.get_param_value("q"), "курс доллара 2026");
}

TEST_F(ResultsPage, StatusesBotChecksAndTransportFailures) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  std::vector<Case> cases = {
      {202, "<html>wait</html>", "проверка на робота (HTTP 202)"},
      {500, "oops", "HTTP 500"},
      {200, "<html>If this error persists, please let us know: anomaly detected</html>", "проверка на робота"},
      {200, std::string(6 * 1024 * 1024, 'x'), "ошибка сети: страница больше 5 МБ"},
  };
  DuckDuckGo ddg(endpoint());
  for (const auto& c : cases) {
    answer = [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/html");
    };
    auto r = ddg.find("q", 5, nullptr);
    ASSERT_FALSE(r.has_value()) << c.status;
    EXPECT_EQ(r.error(), c.error);
  }
  // A page without results and without the bot word is simply empty.
  answer = [](const httplib::Request&, httplib::Response& res) { res.set_content("<html></html>", "text/html"); };
  EXPECT_EQ(ddg.find("q", 5, nullptr).value(), std::vector<Json>{});

  DuckDuckGo closed("http://html.ddg.localhost:1/html/");
  EXPECT_EQ(closed.find("q", 5, nullptr).error(), "нет связи");

  // A stop is answered before the page is: the call does not wait for its answer.
  answer = [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("<html></html>", "text/html");
  };
  velora_tools::cancel::CancelState cancels;
  auto guard = cancels.register_call("c1");
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    cancels.cancel("c1");
  });
  const auto start = std::chrono::steady_clock::now();
  auto stopped = ddg.find("q", 5, guard.get());
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_EQ(stopped.error(), "Поиск остановлен пользователем");
  EXPECT_LT(took, 1500ms);
}

TEST_F(ResultsPage, ASlowPageTimesOut) {
  answer = [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(10500ms);
    res.set_content("<html></html>", "text/html");
  };
  server.set_write_timeout(1, 0);
  DuckDuckGo ddg(endpoint());
  EXPECT_EQ(ddg.find("q", 5, nullptr).error(), "таймаут");
}

// ---- page reading, against the production endpoint ----

TEST(DuckDuckGoPage, ResultBlocksLinksAndTitles) {
  DuckDuckGo ddg;
  std::string page =
      "<!DOCTYPE html><html><head><title>x</title></head><body>"
      "<!-- <div class=\"result\"><a class=\"result__a\" href=\"https://in.comment/\">no</a></div> -->";
  page += result_block("https://duckduckgo.com/y.js?ad_domain=shop.ru", "Реклама", "купи", "result result--ad result--ad--small");
  page += result_block("//duckduckgo.com/l/?uddg=https%3A%2F%2Fru.wikipedia.org%2Fwiki%2F%25D0%2590&amp;rut=abc",
                       "Википедия &mdash; статья", "Свободная &laquo;энциклопедия&raquo;");
  page += result_block("//duckduckgo.com/l/?rut=abc", "Без цели", "нет uddg");
  page += result_block("https://example.com/page?x=1&amp;y=2", " Пример  <span>сайта</span> ", "<b>жирный</b><br>текст");
  page += result_block("//cdn.example.net/file", "Протокольная ссылка", "s");
  page += result_block("javascript:alert(1)", "Скрипт", "s");
  page += result_block("ftp://files.example.org/", "FTP", "s");
  page += result_block("https://duckduckgo.com/settings", "Свой сайт", "s");
  page += result_block("https://user:pw@EXAMPLE.org:8443/a", "С портом", "s");
  page += result_block("https://example.org/b", "<i> </i>", "пустой заголовок");
  page += "<DIV class='result'><A class='result__a' href='https://x.example/?q=\"a>b\"'>Кавычки &gt; тег</A></DIV>";
  page += "</body></html>";

  auto hits = ddg.parse_duckduckgo(page, 10);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : hits) got.emplace_back(h["title"], h["url"]);
  std::vector<std::pair<std::string, std::string>> want = {
      {"Википедия — статья", "https://ru.wikipedia.org/wiki/%D0%90"},
      {"Пример сайта", "https://example.com/page?x=1&y=2"},
      {"Протокольная ссылка", "https://cdn.example.net/file"},
      {"С портом", "https://user:pw@EXAMPLE.org:8443/a"},
      {"Кавычки > тег", "https://x.example/?q=\"a>b\""},
  };
  EXPECT_EQ(got, want);
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0]["snippet"], "Свободная «энциклопедия»");
  EXPECT_EQ(hits[0]["domain"], "ru.wikipedia.org");
  EXPECT_EQ(hits[1]["snippet"], "жирный текст");
  EXPECT_EQ(hits[3]["domain"], "example.org");
  EXPECT_EQ(hits[4]["snippet"], "");
  // count stops the walk in page order.
  EXPECT_EQ(ddg.parse_duckduckgo(page, 2).size(), 2u);
  EXPECT_EQ(ddg.read_duckduckgo(200, page, 3).value().size(), 3u);
}

TEST(DuckDuckGoPage, MalformedPagesGiveFewerHitsNeverAnError) {
  DuckDuckGo ddg;
  const std::string good = result_block("https://a.example/", "A", "a");
  struct Case {
    std::string page;
    std::size_t least, most;
  };
  std::vector<Case> cases = {
      // An unclosed quote swallows what follows it: the first hit survives.
      {good + "<div class=\"result\"><a class=\"result__a\" href=\"https://b.example/>B</a></div>" + good, 1, 2},
      {good + "< stray " + good, 2, 2},
      {good + "<div class=\"result\"><a class=\"result__a\" href=\"https://c.example/\">никогда не закрыт", 1, 1},
      {good + "&", 1, 1},
      {"<", 0, 0},
      {"<div", 0, 0},
      {"<!--", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = ddg.read_duckduckgo(200, c.page, 10);
    ASSERT_TRUE(r.has_value()) << c.page;
    EXPECT_GE(r->size(), c.least) << c.page;
    EXPECT_LE(r->size(), c.most) << c.page;
  }
}

TEST(DuckDuckGoPage, EntitiesAttributesAndDomains) {
  using velora_lib::web_search::decode_entities;
  using velora_lib::web_search::domain;
  using velora_lib::web_search::Tag;
  std::vector<std::pair<std::string, std::string>> entities = {
      {"a &amp; b", "a & b"},
      {"&amp;lt;", "&lt;"},
      {"&#65;&#x41;&#X41;&#+65;", "AAAA"},
      {"&#xD800;", "&#xD800;"},
      {"&#;&#x;", "&#;&#x;"},
      {"&bogus;", "&bogus;"},
      {"&abcdefghijkl;", "&abcdefghijkl;"},
      {"&#1114111;&#1114112;", "\U0010FFFF&#1114112;"},
      {"&#4294967296;", "&#4294967296;"},
      {"&hellip;&trade;&middot;", "…™·"},
      {"end &", "end &"},
      {"&amp", "&amp"},
  };
  for (const auto& [in, out] : entities) EXPECT_EQ(decode_entities(in), out) << in;

  EXPECT_EQ(Tag::attr(R"( class="result__a x" href='/l/?a=1' data-x=y>)", "HREF"), "/l/?a=1");
  EXPECT_EQ(Tag::attr(R"( hidden href = "a b")", "href"), "a b");
  EXPECT_EQ(Tag::attr(R"( hidden)", "hidden"), "");
  EXPECT_EQ(Tag::attr(R"( href="unclosed)", "href"), "unclosed");
  EXPECT_EQ(Tag::attr(R"( title="x")", "href"), std::nullopt);
  EXPECT_TRUE(Tag::has_class(R"( class="a result b")", "result"));
  EXPECT_FALSE(Tag::has_class(R"( class="results")", "result"));
  EXPECT_FALSE(Tag::has_class(R"( class="Result")", "result"));

  std::vector<std::pair<std::string, std::string>> domains = {
      {"https://user:pw@EXAMPLE.org:8443/a", "example.org"},
      {"http://Пример.РФ/путь", "пример.рф"},
      {"https://[::1]:80/", "[::1]"},
      {"example.org:abc", "example.org:abc"},
      {"https://host:/x", "host"},
      {"https://a.b?q#f", "a.b"},
  };
  for (const auto& [in, out] : domains) EXPECT_EQ(domain(in), out) << in;
}

}  // namespace
