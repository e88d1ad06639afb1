// The calendar section in the real program under Xvfb, against the fake backend with the calendar
// switched on, in Russian and in English. An event due in two minutes, written by another device,
// shows in the section and its reminder reaches the desktop's notification server (dunst on the
// session's own bus) once, in the interface language, also after the program restarts, with the
// reminders set to go to the phone alone. A phrase in the calendar chat is booked
// by the scripted model with calendar_add; the recorded card shows, a duration chip sets the event's
// end, and the backend receives both writes; with that card in the dock the hand-written form opens
// under the day, its save and cancel in reach. Screenshots go to test-artifacts/calendar-<lang>/.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "velora_testing/app_test.hpp"

namespace {

using velora_testing::AppOptions;
using velora_testing::AppSession;
using velora_testing::Child;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSection = "/vault/v1/calendar";

struct Lang {
  const char* code;
  const char* menu;
  const char* lead;  // how a reminder two minutes ahead begins its body
};
// Test names read "…/ru", not the bytes of the parameter.
void PrintTo(const Lang& lang, std::ostream* os) { *os << lang.code; }

// How many notifications in dunst's history carry this summary.
std::size_t count_of(const std::string& history, const std::string& summary) {
  const std::string needle = "\"data\" : " + json(summary).dump();
  std::size_t n = 0;
  for (auto at = history.find(needle); at != std::string::npos; at = history.find(needle, at + needle.size())) ++n;
  return n;
}

class CalendarE2E : public velora_testing::AppTest<::testing::TestWithParam<Lang>> {
 protected:
  CalendarE2E()
      : AppTest(AppOptions{.suite = std::string("calendar-") + GetParam().code, .tools = {"dunst", "dunstctl"}, .language = GetParam().code}) {}
  Child dunst;

  // The text as the page shows it (innerText).
  std::string text_of(const std::string& css) const { return app.text(css); }
  // Whether the element lies wholly inside the window, where a user reaches it without scrolling.
  bool on_screen(const std::string& css) const {
    return js("const e = document.querySelector(" + json(css).dump() +
              "); if (!e) return false; const r = e.getBoundingClientRect();"
              " return r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;") == true;
  }
  json records() const { return AppTest::records(kSection); }
  json record(const std::string& id) const {
    for (const auto& r : records())
      if (r.value("id", "") == id && !r.value("deleted", false)) return r;
    return nullptr;
  }
  // The notification server on the session's bus: the program's notifications go to it.
  bool start_dunst() {
    if (dunst.running()) return true;
    dunst = Child({"dunst"}, false);
    return wait_for([] { return velora_testing::run_ok({"dunstctl", "is-paused"}); }, 10s);
  }
  // What dunst has shown so far: shown notifications reach its history once they are closed.
  static std::string shown() {
    velora_testing::run_output({"dunstctl", "close-all"});
    return velora_testing::run_output({"dunstctl", "history"}).value_or("");
  }

  // Opens the section from the title bar's menu; the menu button may still be settling after sign-in.
  bool open_section() const { return app.open_section(GetParam().menu, "calendar"); }

  // An event written by another device: starting about two minutes from now in the page's own zone,
  // reminding two minutes before its start, so its reminder is due as soon as the program looks.
  // The day view shows today, and in the day's last minutes such an event lands on tomorrow: a test
  // begun then waits for the new day first.
  json put_event_due_soon(const std::string& id, const std::string& title) const {
    EXPECT_TRUE(wait_for([&] { return js("const d = new Date(); return d.getHours() * 60 + d.getMinutes() < 23 * 60 + 54;") == true; },
                         std::chrono::minutes(7)));
    auto when = js(
        "const z = Intl.DateTimeFormat().resolvedOptions().timeZone;"
        "const d = new Date(Math.ceil((Date.now() + 90000) / 60000) * 60000);"
        "const p = (n) => String(n).padStart(2, '0');"
        "return {zone: z, start: `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`};");
    json data = {{"title", title},
                 {"allDay", false},
                 {"start", when["start"]},
                 {"tz", when["zone"]},
                 {"remind", json::array({2})},
                 {"source", "form"},
                 {"createdAt", "2026-01-01T00:00:00.000Z"}};
    const long long now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto put = app.backend().control("/_control/records/put", {{"section", kSection}, {"record", {{"id", id}, {"kind", "event"}, {"updatedAt", now_ms}, {"data", data}}}});
    EXPECT_TRUE(put.contains("rev")) << put.dump();
    return when;
  }

  // Another device set the reminders to go to the phone alone, in the page's own zone.
  void put_phone_only_settings() const {
    auto zone = js("return Intl.DateTimeFormat().resolvedOptions().timeZone;");
    json data = {{"tz", zone}, {"dayStart", "09:00"}, {"defaultRemind", 15}, {"weekStart", 1}, {"channels", json::array({"push"})}, {"pushText", true}, {"brief", false}};
    auto put = app.backend().control("/_control/records/put", {{"section", kSection}, {"record", {{"id", "settings"}, {"kind", "settings"}, {"updatedAt", 1'767'225'600'000LL}, {"data", data}}}});
    EXPECT_TRUE(put.contains("rev")) << put.dump();
  }

  // A returning user's start with the calendar switched on.
  std::string start_with_calendar() { return start_signed_in({{"features", {{"sections", {{"calendar", true}}}}}}); }
};

TEST_P(CalendarE2E, ReminderReachesTheDesktopOnceAlsoAfterARestart) {
  VELORA_E2E_REQUIRE_STARTED(start_with_calendar());
  ASSERT_TRUE(start_dunst()) << "dunst did not take the notification service";

  put_phone_only_settings();
  const std::string title = std::string("Созвон с подрядчиком ") + GetParam().code;
  auto when = put_event_due_soon("5b0c7e8e-1d7a-4d8e-9a51-0c2b7f0e1a01", title);
  const std::string time = when["start"].get<std::string>().substr(11);

  ASSERT_TRUE(open_section()) << text_of("body");
  ASSERT_TRUE(wait_js("document.querySelector('.calendar-day') && document.querySelector('.calendar-day').textContent.includes(" + json(title).dump() + ")", 30s))
      << text_of(".section-frame");
  shot("1-day");
  // The settings panel with the offered zones, and the hand-written form.
  ASSERT_TRUE(app.click(".calendar-settings-open"));
  ASSERT_TRUE(wait_js("document.querySelector('.calendar-settings select[aria-label] option')"));
  EXPECT_EQ(js("return document.querySelectorAll('.calendar-settings select')[2].options.length >= 31").get<bool>(), true) << text_of(".calendar-settings");
  shot("1b-settings");
  ASSERT_TRUE(app.click(".calendar-settings .calendar-panel-head button"));
  ASSERT_TRUE(app.click(".calendar-new"));
  ASSERT_TRUE(wait_js("document.querySelector('.calendar-form')"));
  shot("1c-form");
  ASSERT_TRUE(app.click(".calendar-form-actions button:last-of-type"));
  ASSERT_TRUE(wait_js("!document.querySelector('.calendar-form')"));

  // The root's loop looks every 20 seconds; the reminder shows on the screen with the event's title,
  // and then stands in the history with its time.
  ASSERT_TRUE(wait_for([] {
    auto n = velora_testing::run_output({"dunstctl", "count", "displayed"});
    return n && std::atoi(n->c_str()) > 0;
  }, 90s)) << shown();
  shot("2-reminder-on-screen");
  std::string history;
  ASSERT_TRUE(wait_for([&] { return (history = shown()).find(title) != std::string::npos; }, 90s)) << history;
  EXPECT_EQ(count_of(history, title), 1u) << history;
  EXPECT_NE(history.find(std::string(GetParam().lead) + " — " + time), std::string::npos) << history;
  shot("2-reminded");

  // After a restart the loop looks 30 minutes back, which covers the reminder already shown. A second
  // event due now shows that a look happened after the restart; the first stays shown once.
  app.stop_program();
  const std::string witness = std::string("Проверка после перезапуска ") + GetParam().code;
  VELORA_E2E_REQUIRE_STARTED(app.start_signed_in());
  put_event_due_soon("5b0c7e8e-1d7a-4d8e-9a51-0c2b7f0e1a02", witness);
  ASSERT_TRUE(wait_for([&] { return (history = shown()).find(witness) != std::string::npos; }, 90s)) << history;
  EXPECT_EQ(count_of(history, title), 1u) << history;
  EXPECT_EQ(count_of(history, witness), 1u) << history;
}

// An edit saved here loses to a later one another device saved meanwhile: the banner says so over the
// calendar, stays a while, and goes by itself after ten seconds.
TEST_P(CalendarE2E, ChangedElsewhereBannerGoesByItself) {
  VELORA_E2E_REQUIRE_STARTED(start_with_calendar());
  const std::string id = "5b0c7e8e-1d7a-4d8e-9a51-0c2b7f0e1a03";
  put_event_due_soon(id, "Планёрка");
  ASSERT_TRUE(open_section()) << text_of("body");
  ASSERT_TRUE(wait_js("document.querySelector('.calendar-day') && document.querySelector('.calendar-day').textContent.includes('Планёрка')", 30s))
      << text_of(".section-frame");

  // The form is open on this computer when another device saves its later version; this computer's
  // save then meets it.
  ASSERT_TRUE(app.click(".calendar-day .calendar-item-main"));
  ASSERT_TRUE(wait_js("document.querySelector('.calendar-form')"));
  ASSERT_TRUE(app.type(".calendar-form input[maxlength='200']", " здесь"));
  json data = record(id)["data"];
  ASSERT_TRUE(data.is_object()) << records().dump();
  data["title"] = "Планёрка с другого устройства";
  const long long later = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 600'000;
  auto put = app.backend().control("/_control/records/put", {{"section", kSection}, {"record", {{"id", id}, {"kind", "event"}, {"updatedAt", later}, {"data", data}}}});
  ASSERT_TRUE(put.contains("rev")) << put.dump();
  ASSERT_TRUE(app.click(".calendar-form-actions .button-primary"));
  const std::string banner = GetParam().code == std::string("ru") ? "Запись изменили на другом устройстве" : "The record was changed on another device";
  const std::string has_banner = "document.body.innerText.includes(" + json(banner).dump() + ")";
  ASSERT_TRUE(wait_js(has_banner, 30s)) << text_of("body");
  const auto shown_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_js("document.querySelector('.calendar-day').textContent.includes('Планёрка с другого устройства')")) << text_of(".calendar-day");
  shot("3-changed-elsewhere");
  ASSERT_TRUE(wait_js("!" + has_banner, 40s)) << "the banner stayed";
  EXPECT_GE(std::chrono::steady_clock::now() - shown_at, 5s) << "the banner went before anyone could read it";
  shot("3b-banner-gone");
}

// A start typed key by key into the hand-written form, as a person types it with the field's whole
// time in it: the digits fill the hours, then the minutes, the end keeps the hour's length, and the
// backend receives that time.
TEST_P(CalendarE2E, ATimeTypedAsDigitsIsSavedAsTyped) {
  VELORA_E2E_REQUIRE_STARTED(start_with_calendar());
  ASSERT_TRUE(open_section()) << text_of("body");
  ASSERT_TRUE(app.click(".calendar-new"));
  ASSERT_TRUE(wait_js("document.querySelector('.calendar-form')"));
  const bool ru = GetParam().code == std::string("ru");
  const std::string start = std::string(".calendar-form input[aria-label='") + (ru ? "Начало" : "Start") + "']";
  const std::string end = std::string(".calendar-form input[aria-label='") + (ru ? "Конец" : "End") + "']";
  const std::string title = std::string("Зарядка ") + GetParam().code;
  type_into(".calendar-form input[maxlength='200']", title);
  const auto value_of = [&](const std::string& css) { return js("return document.querySelector(" + json(css).dump() + ").value").get<std::string>(); };
  const auto minutes = [](const std::string& hhmm) { return std::stoi(hhmm.substr(0, 2)) * 60 + std::stoi(hhmm.substr(3, 2)); };
  // The form's first length is an hour, cut at the day's end late in the evening (23:00–23:59).
  const int length = minutes(value_of(end)) - minutes(value_of(start));
  const std::string typed_end = fmt::format("{:02}:{:02}", (7 * 60 + 38 + length) / 60, (7 * 60 + 38 + length) % 60);
  ASSERT_TRUE(app.click(start));
  for (const char* key : {"0", "7", "3", "8"}) type_into(start, key);
  EXPECT_EQ(value_of(start), "07:38");
  EXPECT_EQ(value_of(end), typed_end);
  shot("4-typed-time");
  ASSERT_TRUE(app.click(".calendar-form-actions .button-primary"));
  ASSERT_TRUE(wait_js("!document.querySelector('.calendar-form')", 30s)) << text_of(".calendar-form");
  json saved;
  ASSERT_TRUE(wait_for([&] {
    for (const auto& r : records())
      if (r.value("kind", "") == "event" && r["data"].value("title", "") == title && !r.value("deleted", false)) saved = r["data"];
    return saved.is_object();
  }, 30s)) << records().dump();
  EXPECT_EQ(saved.value("start", "").substr(11), "07:38") << saved.dump();
  EXPECT_EQ(saved.value("end", "").substr(11), typed_end) << saved.dump();
}

// A phrase in the calendar chat: the scripted model books it with calendar_add, the recorded card
// shows it on its day, and the "2 ч" chip gives it an end; both writes reach the backend.
TEST_P(CalendarE2E, AgentEntryFromTheCalendarChatGetsItsLengthFromTheCard) {
  VELORA_E2E_REQUIRE_STARTED(start_with_calendar());
  const std::string tomorrow =
      js("const d = new Date(Date.now() + 86400000); const p = (n) => String(n).padStart(2, '0');"
         "return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;")
          .get<std::string>();
  app.backend().push_chat_tool_call("calendar_add", {{"items", json::array({{{"kind", "event"}, {"title", "Стоматолог"}, {"date", tomorrow}, {"time", "15:00"}}})}}, "call_add", "-1");
  app.backend().push_chat_text("Записала: завтра в 15:00 стоматолог.", "-2");

  ASSERT_TRUE(open_section()) << text_of("body");
  ASSERT_TRUE(wait_js("document.querySelector('.frame-composer input')"));
  js("const e = document.querySelector('.frame-composer input'); Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, "
     "'завтра в 15 стоматолог'); e.dispatchEvent(new Event('input', {bubbles: true})); return 1;");
  ASSERT_TRUE(app.click(".frame-composer button[type=submit]"));

  std::string id;
  ASSERT_TRUE(wait_for([&] {
    for (const auto& r : records())
      if (r.value("kind", "") == "event" && r["data"].value("title", "") == "Стоматолог" && !r.value("deleted", false)) id = r.value("id", "");
    return !id.empty();
  }, 60s)) << records().dump();
  auto written = record(id);
  EXPECT_EQ(written["data"].value("start", ""), tomorrow + "T15:00");
  EXPECT_EQ(written["data"].value("source", ""), "agent");
  EXPECT_FALSE(written["data"].contains("end")) << written.dump();
  // The model's next call reads the calendar again: tomorrow's line names the entry just written.
  std::string second;
  ASSERT_TRUE(wait_for([&] {
    for (const auto& r : app.backend().requests("/v1/chat/completions")) {
      const auto body = r.json();
      const std::string call = body.value("call_id", "");
      if (call.size() > 2 && call.compare(call.size() - 2, 2, "-2") == 0) second = body["messages"][0].value("content", "");
    }
    return !second.empty();
  }, 30s));
  const auto tomorrow_line = second.find("Завтра, ");
  ASSERT_NE(tomorrow_line, std::string::npos) << second.substr(second.size() > 3000 ? second.size() - 3000 : 0);
  EXPECT_NE(second.substr(tomorrow_line, second.find('\n', tomorrow_line) - tomorrow_line).find("«Стоматолог»"), std::string::npos)
      << second.substr(tomorrow_line, 400);

  // The card holds while the pointer is on it, and goes after ten seconds otherwise: the chip is
  // clicked as soon as the card is there. The chips are 30 min, 1 h and 2 h.
  ASSERT_TRUE(wait_js("document.querySelector('.calendar-recorded .calendar-chips')", 30s)) << text_of(".frame-dock");
  // The reply's area may still move the card while the click lands: the chip is clicked again until
  // the end is there (setting the same length twice changes nothing).
  auto clicked = std::chrono::steady_clock::time_point{};
  ASSERT_TRUE(wait_for([&] {
    if (record(id)["data"].value("end", "") == tomorrow + "T17:00") return true;
    if (std::chrono::steady_clock::now() - clicked > 3s) {
      app.click(".calendar-recorded .calendar-chips button:nth-of-type(3)");
      clicked = std::chrono::steady_clock::now();
    }
    return false;
  })) << record(id).dump() << text_of(".frame-dock");
  ASSERT_TRUE(wait_js("document.querySelector('.calendar-recorded .calendar-chips button:nth-of-type(3)').getAttribute('aria-pressed') === 'true'"))
      << text_of(".frame-dock");
  // The written record's day is selected and lists it with its new end.
  ASSERT_TRUE(wait_js("document.querySelector('.calendar-day').textContent.includes('15:00–17:00')")) << text_of(".calendar-side");
  // The «Записано» card and the reply over the composer leave the field and «Отправить» on screen.
  for (const char* part : {".frame-composer input", ".frame-composer button[type=submit]"}) EXPECT_TRUE(on_screen(part)) << part;
  shot("3-recorded-card");

  // With the card in the dock (held: the pointer is still on its chip), the hand-written form opens
  // under the day's card: the month and the day stay uncovered, and the form's save and cancel are
  // in sight where a press reaches them.
  ASSERT_EQ(js("document.querySelector('.calendar-new').click(); return !!document.querySelector('.calendar-recorded');"), true);
  ASSERT_TRUE(wait_js("document.querySelector('.calendar-form .calendar-form-actions')")) << text_of(".section-frame");
  const auto reachable = [&](const std::string& css) {
    return js("const e = document.querySelector(" + json(css).dump() + "); if (!e) return false; const r = e.getBoundingClientRect();"
              " const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return !!at && e.contains(at);") == true;
  };
  EXPECT_TRUE(wait_for([&] { return reachable(".calendar-form-actions .button-primary"); }, 5s)) << text_of(".calendar-form");
  EXPECT_TRUE(reachable(".calendar-form-actions .button-quiet:last-child")) << text_of(".calendar-form");
  EXPECT_EQ(js("return !!document.querySelector('.calendar-recorded')"), true) << "the card left the dock before the form was looked at";
  EXPECT_TRUE(reachable(".calendar-day h2")) << text_of(".calendar-side");
  EXPECT_TRUE(reachable(".calendar-cell:nth-child(7)")) << "Sunday's column";
  shot("4-form-over-a-recorded-card");

  // Both writes of the record went over the wire: the agent's, without an end, then the chip's.
  std::size_t with_end = 0, without_end = 0;
  for (const auto& r : app.backend().requests(std::string(kSection) + "/batch")) {
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) continue;
    for (const auto& c : body.value("changes", json::array())) {
      if (c.value("id", "") != id) continue;
      (c.contains("data") && c["data"].contains("end") ? with_end : without_end)++;
    }
  }
  EXPECT_GE(without_end, 1u);
  EXPECT_GE(with_end, 1u);
}

// A meeting said with its hour as a person writes it in the interface's language: the scripted
// model books it at that hour, and the calendar writes it there instead of asking for an hour the
// person "never said".
TEST_P(CalendarE2E, AnHourSaidInTheInterfacesLanguageIsWrittenAtIt) {
  VELORA_E2E_REQUIRE_STARTED(start_with_calendar());
  // The next Monday, never today: a weekday said without «сегодня» is the coming one.
  const std::string monday =
      js("const d = new Date(); d.setDate(d.getDate() + ((8 - d.getDay()) % 7 || 7)); const p = (n) => String(n).padStart(2, '0');"
         "return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;")
          .get<std::string>();
  const bool english = std::string(GetParam().code) == "en";
  const std::string title = english ? "Planning meeting" : "Планёрка";
  app.backend().push_chat_tool_call("calendar_add", {{"items", json::array({{{"kind", "event"}, {"title", title}, {"date", monday}, {"time", "10:00"}}})}}, "call_add", "-1");
  app.backend().push_chat_text(english ? "Booked for Monday at 10:00." : "Записала на понедельник, 10:00.", "-2");

  ASSERT_TRUE(open_section()) << text_of("body");
  ASSERT_TRUE(wait_js("document.querySelector('.frame-composer input')"));
  const std::string phrase = english ? "planning meeting on Monday at 10" : "планёрка в понедельник в 10";
  js("const e = document.querySelector('.frame-composer input'); Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, " +
     json(phrase).dump() + "); e.dispatchEvent(new Event('input', {bubbles: true})); return 1;");
  ASSERT_TRUE(app.click(".frame-composer button[type=submit]"));
  json written;
  ASSERT_TRUE(wait_for([&] {
    for (const auto& r : records())
      if (r.value("kind", "") == "event" && r["data"].value("title", "") == title && !r.value("deleted", false)) written = r;
    return written.is_object();
  }, 60s)) << records().dump() << " " << text_of(".frame-dock");
  EXPECT_EQ(written["data"].value("start", ""), monday + "T10:00");
  ASSERT_TRUE(wait_js("document.querySelector('.calendar-recorded')", 30s)) << text_of(".frame-dock");
  shot("5-hour-said");
}

// A to-do whose date is not the weekday the person named: calendar_add refuses it, nothing is
// written, and the dock says so beside the model's own claim; the same to-do on the right day is
// written and shows its «Записано» card with no such line.
TEST_P(CalendarE2E, ARefusedWriteIsSaidInTheDockAndAWrittenOneShowsItsCard) {
  VELORA_E2E_REQUIRE_STARTED(start_with_calendar());
  const bool english = std::string(GetParam().code) == "en";
  // The coming Thursday, and the Friday after it.
  const auto days = js(
      "const d = new Date(); d.setDate(d.getDate() + ((11 - d.getDay()) % 7 || 7)); const p = (n) => String(n).padStart(2, '0');"
      "const day = (x) => `${x.getFullYear()}-${p(x.getMonth() + 1)}-${p(x.getDate())}`; const f = new Date(d); f.setDate(d.getDate() + 1);"
      "return {thursday: day(d), friday: day(f)};");
  const std::string title = english ? "Rent" : "Аренда";
  const auto todo = [&](const std::string& date) { return json{{"items", json::array({{{"kind", "todo"}, {"title", title}, {"date", date}, {"weekday", "пт"}}})}}; };
  const auto say = [&](const std::string& phrase) {
    js("const e = document.querySelector('.frame-composer input'); Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, " +
       json(phrase).dump() + "); e.dispatchEvent(new Event('input', {bubbles: true})); return 1;");
    ASSERT_TRUE(app.click(".frame-composer button[type=submit]"));
  };
  const auto written = [&] {
    for (const auto& r : records())
      if (r.value("kind", "") == "todo" && r["data"].value("title", "") == title && !r.value("deleted", false)) return r;
    return json(nullptr);
  };
  const std::string nothing = english ? "Nothing was recorded: the day named didn't match the date." : "Ничего не записано: названный день не совпал с датой.";
  const std::string claim = english ? "Rent is in the calendar." : "Записала аренду.";

  // The model claims the record although its one write was refused.
  app.backend().push_chat_tool_call("calendar_add", todo(days["thursday"]), "call_add", "-1");
  app.backend().push_chat_text(claim, "-2");
  ASSERT_TRUE(open_section()) << text_of("body");
  ASSERT_TRUE(wait_js("document.querySelector('.frame-composer input')"));
  say(english ? "pay the rent on Friday" : "в пятницу заплатить аренду");
  ASSERT_TRUE(wait_js("document.querySelector('.frame-reply .frame-reply-nothing')", 60s)) << text_of(".frame-dock");
  EXPECT_EQ(text_of(".frame-reply .frame-reply-nothing"), nothing);
  EXPECT_NE(text_of(".frame-reply").find(claim), std::string::npos) << text_of(".frame-reply");
  EXPECT_EQ(js("return !!document.querySelector('.calendar-recorded')"), false) << text_of(".frame-dock");
  EXPECT_TRUE(written().is_null()) << records().dump();
  shot("6-refused-write");

  // The same to-do on the Friday is written: its card, and no word of a refusal.
  app.backend().push_chat_tool_call("calendar_add", todo(days["friday"]), "call_add", "-1");
  app.backend().push_chat_text(claim, "-2");
  say(english ? "pay the rent on Friday, the day after Thursday" : "в пятницу после четверга заплатить аренду");
  ASSERT_TRUE(wait_js("document.querySelector('.calendar-recorded')", 60s)) << text_of(".frame-dock");
  ASSERT_TRUE(wait_for([&] { return written().is_object(); }, 30s)) << records().dump();
  EXPECT_EQ(written()["data"].value("due", ""), days["friday"].get<std::string>());
  ASSERT_TRUE(wait_js("document.querySelector('.frame-reply') && document.querySelector('.frame-reply').textContent.includes(" + json(claim).dump() + ")"))
      << text_of(".frame-dock");
  EXPECT_EQ(js("return !!document.querySelector('.frame-reply .frame-reply-nothing')"), false) << text_of(".frame-dock");
  shot("7-written");
}

INSTANTIATE_TEST_SUITE_P(Languages, CalendarE2E, ::testing::Values(Lang{"ru", "Календарь", "Через 2 минуты"}, Lang{"en", "Calendar", "In 2 min"}),
                         [](const auto& info) { return std::string(info.param.code); });

}  // namespace
