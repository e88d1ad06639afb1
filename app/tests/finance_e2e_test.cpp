// The finance section in the real program under Xvfb, against the fake backend with finance switched
// on, in Russian and in English: the section opens from the menu, an account written on another device
// shows, an expense added by the manual form reaches the backend, and a change of that record made on
// another device shows after the window gains focus; the export is saved, and a file that will not
// open leaves «Сохранено» standing; from the section's own dock a task's question is
// answered (also in a 1024 × 700 window, where the section keeps its header to one row and its
// body readable), a receipt picture is attached and a running task is stopped. Screenshots go to
// test-artifacts/finance-<lang>/.

#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>

#include "velora_testing/app_test.hpp"

namespace {

using velora_testing::AppOptions;
using velora_testing::AppSession;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSection = "/finance/v1";
constexpr const char* kAccount = "7c7d8a52-3b0e-4f0b-9d7e-1a2b3c4d5e6f";

struct Lang {
  const char* code;
  const char* menu;
};

class FinanceE2E : public velora_testing::AppTest<::testing::TestWithParam<Lang>> {
 protected:
  FinanceE2E()
      : AppTest(AppOptions{.suite = std::string("finance-") + GetParam().code, .tools = {"xdotool", "soffice", "xclip"}, .language = GetParam().code}) {}

  json stored() const { return record_dump(kSection); }
  // The stored operation records.
  json operations() const { return live_records(kSection, "operation"); }
  // Types into the input with this label as a user would: React sees the input event.
  void type_into(const std::string& label, const std::string& value) const {
    js("const e = document.querySelector(" + json(".finance-form input[aria-label=\"" + label + "\"]").dump() +
       "); if (!e) return 0; Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, " +
       json(value).dump() + "); e.dispatchEvent(new Event('input', {bubbles: true})); return 1;");
  }
  bool open_section() const { return app.open_section(GetParam().menu, "finance"); }
  // The one card account the section's tasks write to, stored on the backend before the window asks.
  void put_card_account() const {
    app.backend().control("/_control/records/put",
                          {{"section", kSection},
                           {"record",
                            {{"id", kAccount},
                             {"kind", "account"},
                             {"updatedAt", 1'767'225'600'000LL},
                             {"data", {{"name", "Карта"}, {"type", "card"}, {"currency", "RUB"}, {"openingBalance", 0}, {"source", "manual"}}}}}});
  }
  // Whether the element lies wholly inside the window, where a user reaches it without scrolling.
  bool on_screen(const std::string& css) const {
    return js("const e = document.querySelector(" + json(css).dump() +
              "); if (!e) return false; const r = e.getBoundingClientRect();"
              " return r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;") == true;
  }
  // Whether a press at the top and at the bottom of the element lands on it: in sight, not
  // clipped by a scrolled dock nor covered.
  bool pressable(const std::string& css) const {
    return js("const e = document.querySelector(" + json(css).dump() + "); if (!e) return false; const r = e.getBoundingClientRect();"
              " const x = r.left + r.width / 2; return [r.top + 2, r.bottom - 2].every(y => { const at = document.elementFromPoint(x, y);"
              " return !!at && (at === e || e.contains(at)); });") == true;
  }
  // Where the element is, for a failure's message.
  std::string box_of(const std::string& css) const {
    return js("const e = document.querySelector(" + json(css).dump() + "); if (!e) return 'none'; const r = e.getBoundingClientRect();"
              " return `${r.left},${r.top} – ${r.right},${r.bottom} in ${innerWidth}x${innerHeight}`;").dump();
  }
  static std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  // The save dialog's window by its title, focused; then the path typed into its name entry and Return,
  // again while the file has not appeared.
  bool save_through_dialog(const std::string& title, const std::filesystem::path& target) const {
    std::string id;
    if (!wait_for([&] {
          auto out = run("LC_ALL=C.UTF-8 xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
          id = out.substr(0, out.find('\n'));
          return !id.empty();
        }))
      return false;
    std::this_thread::sleep_for(1500ms);  // mapped, drawn and listing its folder before keys arrive
    for (int attempt = 0; attempt < 3 && !std::filesystem::exists(target); ++attempt) {
      run("xdotool windowfocus " + id + " 2>/dev/null");
      run("xdotool key --clearmodifiers ctrl+a 2>/dev/null");
      run("LC_ALL=C.UTF-8 xdotool type --delay 20 '" + target.string() + "' 2>/dev/null");
      std::this_thread::sleep_for(800ms);
      run("xdotool windowfocus " + id + " key Return 2>/dev/null");
      wait_for([&] { return std::filesystem::exists(target); }, 8s);
    }
    return std::filesystem::exists(target);
  }
};

TEST_P(FinanceE2E, FormEntryReachesTheBackendAndAnotherDevicesChangeShowsOnFocus) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in({{"features", {{"finance", true}}}}));

  // Another device opened an account for this user.
  auto put = app.backend().control(
      "/_control/records/put",
      {{"section", kSection},
       {"record",
        {{"id", kAccount},
         {"kind", "account"},
         {"updatedAt", 1'767'225'600'000LL},
         {"data", {{"name", "Зарплатная"}, {"type", "card"}, {"currency", "RUB"}, {"openingBalance", 5'000'000}, {"source", "manual"}}}}}});
  ASSERT_TRUE(put.contains("rev")) << put.dump();

  ASSERT_TRUE(open_section()) << text_of("body");
  ASSERT_TRUE(wait_js("document.querySelector('.finance-accounts') && document.querySelector('.finance-accounts').textContent.includes('Зарплатная')"))
      << text_of(".section-frame");
  shot("1-month");

  // An expense by the manual form goes to the backend in kopecks.
  ASSERT_TRUE(app.click(".frame-manual"));
  ASSERT_TRUE(wait_js("document.querySelector('.finance-form')"));
  const std::string amount = GetParam().code == std::string("ru") ? "Сумма" : "Amount";
  const std::string where = GetParam().code == std::string("ru") ? "Где" : "Where";
  type_into(amount, "640");
  type_into(where, "Такси до вокзала");
  shot("2-form");
  ASSERT_TRUE(app.click(".finance-form-actions .button-primary"));
  std::string id;
  ASSERT_TRUE(wait_for([&] {
    for (const auto& r : operations())
      if (r["data"].value("amount", 0) == 64'000 && r["data"].value("source", "") == "form" && r["data"].value("accountId", "") == kAccount) {
        id = r.value("id", "");
        return true;
      }
    return false;
  })) << stored().dump();
  ASSERT_TRUE(wait_js("document.querySelector('.finance-row') && document.querySelector('.finance-row').textContent.includes('Такси до вокзала')"));
  shot("3-recorded");

  // The same record changed on another device shows once the window gains focus.
  json changed;
  for (const auto& r : operations())
    if (r.value("id", "") == id) changed = r;
  ASSERT_FALSE(changed.is_null());
  changed["data"]["amount"] = 70'000;
  changed["data"]["counterparty"] = "Такси в аэропорт";
  auto again = app.backend().control(
      "/_control/records/put",
      {{"section", kSection}, {"record", {{"id", id}, {"kind", "operation"}, {"updatedAt", changed.value("updatedAt", 0LL) + 1000}, {"data", changed["data"]}}}});
  ASSERT_TRUE(again.contains("rev")) << again.dump();
  js("window.dispatchEvent(new Event('focus')); return 1;");
  ASSERT_TRUE(wait_js("document.querySelector('.finance-row') && document.querySelector('.finance-row').textContent.includes('Такси в аэропорт')"))
      << text_of(".finance-month");
  shot("4-changed-elsewhere");

  // An edit made here while the backend fails loses to a later one from another device: the fresh
  // version shows with the banner.
  app.backend().control("/_control/records/fail", {{"section", kSection}, {"times", 1}});
  ASSERT_TRUE(app.click(".finance-row"));
  ASSERT_TRUE(wait_js("document.querySelector('.finance-form')"));
  type_into(GetParam().code == std::string("ru") ? "Заметка" : "Note", "правка на этом компьютере");
  ASSERT_TRUE(app.click(".finance-form-actions .button-primary"));
  ASSERT_TRUE(wait_js("!document.querySelector('.finance-form')"));
  changed["data"]["counterparty"] = "Такси с другого устройства";
  const long long later = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 600'000;
  auto third = app.backend().control(
      "/_control/records/put", {{"section", kSection}, {"record", {{"id", id}, {"kind", "operation"}, {"updatedAt", later}, {"data", changed["data"]}}}});
  ASSERT_TRUE(third.contains("rev")) << third.dump();
  js("window.dispatchEvent(new Event('focus')); return 1;");
  const std::string banner = GetParam().code == std::string("ru") ? "Запись изменили на другом устройстве" : "The record was changed on another device";
  ASSERT_TRUE(wait_js("document.body.innerText.includes(" + json(banner).dump() + ")")) << text_of("body");
  ASSERT_TRUE(wait_js("document.querySelector('.finance-row').textContent.includes('Такси с другого устройства')")) << text_of(".finance-month");
  shot("4b-superseded-banner");

  // The export goes through the real save dialog, found by its title in the desktop's language (the
  // fixture's LANG names a locale this machine may lack: the title must still reach the window
  // system); LibreOffice opens the workbook it wrote.
  const auto target = app.home() / "finance-export.xlsx";
  ASSERT_EQ(js("const b = document.querySelector('.frame-controls .finance-export'); if (!b) return false; b.click(); return true;"), true);
  ASSERT_TRUE(save_through_dialog(GetParam().code == std::string("ru") ? "Куда сохранить файл" : "Where to save the file", target)) << text_of(".frame-dock") << run("xdotool search --onlyvisible --name . getwindowname %@ 2>&1");
  const std::string saved = "finance-export.xlsx";
  ASSERT_TRUE(wait_js("document.querySelector('.frame-dock').textContent.includes(" + json(saved).dump() + ")")) << text_of(".frame-dock");
  shot("4c-exported");
  const auto out = app.home() / "csv";
  std::filesystem::create_directories(out);
  run("cd '" + app.home().string() + "' && HOME='" + app.home().string() + "' LC_ALL=C.UTF-8 flock /tmp/velora-libreoffice.lock timeout 240 soffice -env:UserInstallation=file://" +
      (app.home() / "lo-profile").string() + " --headless --norestore --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,true,true,true,false,false,-1' --outdir '" +
      out.string() + "' '" + target.string() + "' >/dev/null 2>&1");
  const auto sheet = out / (GetParam().code == std::string("ru") ? "finance-export-Операции.csv" : "finance-export-Operations.csv");
  ASSERT_TRUE(std::filesystem::exists(sheet)) << run("ls '" + out.string() + "'");
  std::ifstream in(sheet);
  const std::string csv((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(csv.find("-700"), std::string::npos) << csv;
  EXPECT_NE(csv.find("Такси с другого устройства"), std::string::npos) << csv;

  // «Открыть» that cannot open the file (gone from the disk here; on a desktop without a program for
  // .xlsx the same) leaves the saved line true and says the file could not be opened.
  std::filesystem::remove(target);
  const bool ru = GetParam().code == std::string("ru");
  ASSERT_TRUE(app.click(std::string("//div[contains(@class,'frame-line')]//button[normalize-space(.)='") + (ru ? "Открыть" : "Open") + "']")) << text_of(".frame-dock");
  const std::string failed = ru ? "Открыть файл не получилось" : "Couldn't open the file";
  ASSERT_TRUE(wait_js("document.querySelector('.frame-dock').textContent.includes(" + json(failed).dump() + ")")) << text_of(".frame-dock");
  EXPECT_NE(text_of(".frame-dock .frame-line").find(saved), std::string::npos) << text_of(".frame-dock");
  EXPECT_EQ(text_of(".frame-dock").find(ru ? "Не удалось выгрузить" : "Couldn't export"), std::string::npos) << text_of(".frame-dock");
  shot("4d-open-failed");
  for (const auto& r : app.backend().requests("/telemetry/error")) EXPECT_EQ(r.body.find("unhandled"), std::string::npos) << r.body;
}

// What the month view and «Счета и настройки» show of accounts and categories, at 1280 × 820 and
// 1024 × 700: the category badges, the «Свободно» dialog's way to the minimum balance (which lands in
// the panel, in its field), the panel's total and each account with its badge and last four digits.
TEST_P(FinanceE2E, BadgesTotalAndTheWayToTheMinimumBalance) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in({{"features", {{"finance", true}}}}));
  const bool ru = GetParam().code == std::string("ru");
  const auto put = [&](const json& record) { return app.backend().control("/_control/records/put", {{"section", kSection}, {"record", record}}); };
  ASSERT_TRUE(put({{"id", kAccount}, {"kind", "account"}, {"updatedAt", 1'767'225'600'000LL},
                   {"data", {{"name", "Зарплатная"}, {"type", "card"}, {"currency", "RUB"}, {"openingBalance", 5'000'000}, {"source", "bank"}, {"last4", "4821"}}}})
                  .contains("rev"));
  ASSERT_TRUE(put({{"id", "b3c1e9f0-1111-4c2d-9e8f-0a1b2c3d4e5f"}, {"kind", "account"}, {"updatedAt", 1'767'225'600'001LL},
                   {"data", {{"name", "Кошелёк"}, {"type", "cash"}, {"currency", "RUB"}, {"openingBalance", 100'000}, {"source", "manual"}}}})
                  .contains("rev"));
  // An expense of today in the built-in «Продукты», so the month has a category and a free line.
  std::string today = run("date +%F");
  today = today.substr(0, 10);
  ASSERT_TRUE(put({{"id", "c4d2f0a1-2222-4d3e-8f90-1b2c3d4e5f60"}, {"kind", "operation"}, {"updatedAt", 1'767'225'600'002LL},
                   {"data", {{"type", "expense"}, {"accountId", kAccount}, {"amount", 64'000}, {"currency", "RUB"}, {"date", today},
                             {"categoryId", "fa000000-0000-4000-8000-000000000001"}, {"source", "manual"}}}})
                  .contains("rev"));

  ASSERT_TRUE(open_section()) << text_of("body");
  ASSERT_TRUE(wait_js("!!document.querySelector('.finance-categories .finance-badge svg')")) << text_of(".finance-month");
  const json rect = app.driver().webdriver("GET", "/window/rect");
  for (const auto& [width, height] : {std::pair{1280, 820}, std::pair{1024, 700}}) {
    const std::string size = std::to_string(width);
    app.driver().webdriver("POST", "/window/rect", {{"width", width}, {"height", height}});
    ASSERT_TRUE(wait_for([&] { return js("return innerWidth <= " + size).get<bool>(); }, 10s)) << js("return [innerWidth, innerHeight]").dump();
    ASSERT_TRUE(wait_js("!document.querySelector('.finance-panel')")) << text_of("body");
    shot("14-categories-" + size);

    ASSERT_TRUE(app.click(".finance-free"));
    ASSERT_TRUE(wait_js("!!document.querySelector('.finance-dialog .finance-cushion-link')")) << text_of(".finance-month");
    EXPECT_EQ(text_of(".finance-dialog .finance-cushion-link"), ru ? "Неснижаемый остаток" : "Minimum balance");
    EXPECT_TRUE(on_screen(".finance-dialog .finance-cushion-link")) << box_of(".finance-dialog .finance-cushion-link");
    shot("15-free-" + size);
    ASSERT_TRUE(app.click(".finance-dialog .finance-cushion-link"));
    ASSERT_TRUE(wait_js("!!document.querySelector('.finance-panel') && !document.querySelector('.finance-dialog')")) << text_of("body");
    ASSERT_TRUE(wait_js("document.activeElement && document.activeElement.getAttribute('aria-label') === " + json(ru ? "Неснижаемый остаток" : "Minimum balance").dump()))
        << js("return document.activeElement && document.activeElement.outerHTML").dump();
    EXPECT_TRUE(on_screen(".finance-panel input:focus")) << box_of(".finance-panel input:focus");
    shot("16-cushion-" + size);

    const std::string total = text_of(".finance-panel-total");
    EXPECT_EQ(total.rfind(ru ? "Всего на счетах" : "Total in accounts", 0), 0u) << total;
    EXPECT_NE(total.find("50"), std::string::npos) << total;
    EXPECT_EQ(js("return [...document.querySelectorAll('.finance-panel .finance-account-row')].map(r => [r.querySelector('.finance-account-badge') && "
                 "r.querySelector('.finance-account-badge').getAttribute('aria-label'), (r.querySelector('.finance-last4') || {}).textContent || null])"),
              json::array({json::array({ru ? "Карта" : "Card", "•• 4821"}), json::array({ru ? "Наличные" : "Cash", nullptr})}))
        << text_of(".finance-panel");
    js("document.querySelector('.finance-panel').scrollTop = 0; return 1;");
    shot("17-accounts-" + size);
    ASSERT_TRUE(app.click(".finance-panel .finance-card-head .button-quiet"));
  }
  app.driver().webdriver("POST", "/window/rect", {{"width", rect.value("width", 1280)}, {"height", rect.value("height", 820)}});
}

// A question taller than the dock leaves it at 1024 × 700: its lines scroll, and the card's «Ответить»
// stays whole at the dock's bottom edge, where a press reaches it.
TEST_P(FinanceE2E, TallQuestionKeepsItsAnswerInSight) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in({{"features", {{"finance", true}}}}));
  put_card_account();
  const bool ru = GetParam().code == std::string("ru");
  json options = json::array();
  for (const char* label : {"Продукты", "Кафе и рестораны", "Подарки", "Здоровье и аптеки"})
    options.push_back({{"label", label}, {"description", "Записать в эту категорию и запомнить для магазина"}});
  app.backend().push_chat_tool_call("ask_user", {{"questions", json::array({{{"question", "В какую категорию записать покупку в «Ленте»?"}, {"options", options}}})}}, "call_ask", "-1");
  app.driver().webdriver("POST", "/window/rect", {{"width", 1024}, {"height", 700}});
  ASSERT_TRUE(wait_for([&] { return js("return innerWidth <= 1024 && innerHeight <= 700").get<bool>(); }, 10s)) << js("return [innerWidth, innerHeight]").dump();
  ASSERT_TRUE(open_section()) << text_of("body");
  ASSERT_TRUE(app.type(".frame-composer input", std::string("лента 2 300") + AppSession::kEnter));
  ASSERT_TRUE(wait_js("!!document.querySelector('.frame-dock .question-card .card-actions .primary')", 30s)) << text_of(".frame-dock");
  const std::string answer = ".frame-dock .question-card .card-actions .primary";
  js("document.querySelector('.frame-dock .question-card .option').click(); return 1;");
  ASSERT_TRUE(wait_js("!document.querySelector('" + std::string(".frame-dock .question-card .card-actions .primary") + "').disabled"));
  js("document.querySelector('.frame-dock-lines').scrollTop = 0; return 1;");
  // Taller than the room: the lines scroll, and the action is still where a press lands.
  EXPECT_TRUE(js("const l = document.querySelector('.frame-dock-lines'); return l.scrollHeight > l.clientHeight").get<bool>()) << box_of(".frame-dock-lines");
  EXPECT_TRUE(wait_for([&] { return pressable(answer); }, 5s)) << box_of(answer) << " in the lines at " << box_of(".frame-dock-lines");
  EXPECT_EQ(text_of(answer), ru ? "Ответить" : "Answer");
  shot("18-tall-question-1024");
  ASSERT_TRUE(app.click(answer));
  ASSERT_TRUE(wait_js("!document.querySelector('.frame-dock .question-card')", 30s)) << text_of(".frame-dock");
}

// The title-bar menu by keyboard: Home and End go to its ends, the arrows to «Мои финансы», Enter
// opens it, and the focus is then in the section, so the next Tab reaches its first control rather
// than the title bar; at 1280 × 820 and at 1024 × 700.
TEST_P(FinanceE2E, TheMenuByKeyboardLeavesTheFocusInTheOpenedSection) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in({{"features", {{"finance", true}}}}));
  const std::string key_home = "\uE011", key_end = "\uE010", key_down = "\uE015", key_tab = "\uE004";
  const auto focused = [&] { return js("const a = document.activeElement; return a ? a.textContent.trim() : ''").get<std::string>(); };
  const auto press = [&](const std::string& key) { return app.type(":focus", key); };
  const json rect = app.driver().webdriver("GET", "/window/rect");
  for (const auto& [width, height] : {std::pair{1280, 820}, std::pair{1024, 700}}) {
    const std::string size = std::to_string(width);
    app.driver().webdriver("POST", "/window/rect", {{"width", width}, {"height", height}});
    ASSERT_TRUE(wait_for([&] { return js("return innerWidth <= " + size).get<bool>(); }, 10s));
    ASSERT_TRUE(app.press_until(".titlebar-menu .titlebar-button", "document.activeElement && document.activeElement.getAttribute('role') === 'menuitem'"));
    const auto items = js("return [...document.querySelectorAll('.titlebar-menu-list [role=menuitem]:not(:disabled)')].map(b => b.textContent.trim())");
    ASSERT_GE(items.size(), 2u) << items.dump();
    ASSERT_TRUE(press(key_end));
    EXPECT_EQ(focused(), items.back().get<std::string>());
    ASSERT_TRUE(press(key_home));
    EXPECT_EQ(focused(), items.front().get<std::string>());
    for (int i = 0; i < 20 && focused().find(GetParam().menu) == std::string::npos; ++i) ASSERT_TRUE(press(key_down));
    ASSERT_NE(focused().find(GetParam().menu), std::string::npos) << items.dump();
    shot("19-menu-" + size);
    ASSERT_TRUE(press(AppSession::kEnter));
    ASSERT_TRUE(wait_js("!!document.querySelector('.section-frame[data-section=finance]') && !document.querySelector('.titlebar-menu-list')")) << text_of("body");
    ASSERT_TRUE(wait_js("!!document.activeElement && !!document.activeElement.closest('main')"))
        << js("return document.activeElement && document.activeElement.outerHTML.slice(0, 200)").dump();
    ASSERT_TRUE(press(key_tab));
    EXPECT_TRUE(wait_js("!!document.activeElement && !!document.activeElement.closest('.section-frame')"))
        << js("return document.activeElement && document.activeElement.outerHTML.slice(0, 200)").dump();
    shot("20-menu-focus-" + size);
  }
  app.driver().webdriver("POST", "/window/rect", {{"width", rect.value("width", 1280)}, {"height", rect.value("height", 820)}});
}

// A phrase in the section's composer: the scripted model writes it with finance_add, the recorded card
// shows, and "Отменить запись" deletes the record on the backend.
TEST_P(FinanceE2E, AgentEntryFromTheSectionChatIsUndoneFromItsCard) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in({{"features", {{"finance", true}}}}));
  put_card_account();
  app.backend().push_chat_tool_call("finance_add", {{"operations", json::array({{{"type", "expense"}, {"amount", 640}, {"counterparty", "Такси"}}})}}, "call_add", "-1");
  app.backend().push_chat_text("Записала: такси 640 ₽.", "-2");

  ASSERT_TRUE(open_section()) << text_of("body");
  ASSERT_TRUE(wait_js("document.querySelector('.frame-composer input')"));
  js("const e = document.querySelector('.frame-composer input'); Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, "
     "'такси 640'); e.dispatchEvent(new Event('input', {bubbles: true})); return 1;");
  ASSERT_TRUE(app.click(".frame-composer button[type=submit]"));
  ASSERT_TRUE(wait_for([&] { return operations().size() == 1; }, 60s)) << stored().dump();
  EXPECT_EQ(operations()[0]["data"].value("source", ""), "agent");
  ASSERT_TRUE(wait_js("document.querySelector('.frame-card')", 30s)) << text_of(".frame-dock");
  shot("5-recorded-card");
  // The card stays while the pointer is on it; the undo is its last button.
  ASSERT_TRUE(app.click(".frame-card button:last-of-type"));
  ASSERT_TRUE(wait_for([&] { return operations().empty(); })) << stored().dump();
  shot("6-undone");
}

// A receipt photo: a small picture with something on it.
void write_receipt(const std::filesystem::path& path) {
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 96);
  const int stride = gdk_pixbuf_get_rowstride(pix);
  guchar* px = gdk_pixbuf_get_pixels(pix);
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 64; ++x) {
      guchar* p = px + y * stride + x * 3;
      p[0] = p[1] = p[2] = (y / 6) % 2 && x > 6 && x < 58 ? 60 : 245;
    }
  gdk_pixbuf_save(pix, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pix);
}

// The section's dock as a user works it: a phrase without its sum makes the scripted model ask
// through ask_user, the question shows with the chat's own card, and the sum typed into the section's
// composer answers it, so the entry is written and the task's answer shows; a receipt picture pasted
// into the composer travels with the next phrase; a task waiting on the model is stopped from the dock.
TEST_P(FinanceE2E, QuestionIsAnsweredReceiptAttachedAndTaskStoppedInTheSection) {
  VELORA_E2E_REQUIRE_STARTED(start_signed_in({{"features", {{"finance", true}}}}));
  put_card_account();
  const bool ru = GetParam().code == std::string("ru");
  const json options = json::array({{{"label", "640 ₽"}}, {{"label", ru ? "Другая сумма" : "Another sum"}}});
  app.backend().push_chat_tool_call("ask_user", {{"questions", json::array({{{"question", "Сколько стоило такси?"}, {"options", options}}})}}, "call_ask", "-1");
  app.backend().push_chat_tool_call("finance_add", {{"operations", json::array({{{"type", "expense"}, {"amount", 710}, {"counterparty", "Такси"}}})}}, "call_add", "-2");
  app.backend().push_chat_text("Записала: такси 710 ₽.", "-3");

  ASSERT_TRUE(open_section()) << text_of("body");
  const std::string field = ".frame-composer input";
  auto say = [&](const std::string& text) { return app.type(field, text + AppSession::kEnter); };
  auto reply_has = [&](const std::string& text) {
    return wait_js("document.querySelector('.frame-reply') && document.querySelector('.frame-reply').textContent.includes(" + json(text).dump() + ")", 30s);
  };
  ASSERT_TRUE(say("такси вчера"));
  ASSERT_TRUE(wait_js("document.querySelector('.frame-dock .question-card') && document.querySelector('.frame-dock .question-card').textContent.includes('Сколько стоило такси?')", 30s))
      << text_of(".frame-dock");
  // The window's own 820 px: the question card, the field and the running task's stop all on screen.
  EXPECT_LE(js("return innerHeight").get<int>(), 820);
  for (const char* part : {".frame-dock .question-card", ".frame-composer input", ".frame-stop", ".frame-composer button[type=submit]"})
    EXPECT_TRUE(on_screen(part)) << part << " at " << box_of(part);
  shot("7-question");
  // The same at 1024 × 700: the section stays up, its header keeps to one row and its body keeps
  // room to read under the card; the field, the stop and the send stay on screen.
  const json rect = app.driver().webdriver("GET", "/window/rect");
  app.driver().webdriver("POST", "/window/rect", {{"width", 1024}, {"height", 700}});
  ASSERT_TRUE(wait_for([&] { return js("return innerWidth <= 1024 && innerHeight <= 700").get<bool>(); }, 10s)) << js("return [innerWidth, innerHeight]").dump();
  ASSERT_TRUE(wait_js("document.querySelector('.frame-dock .question-card')", 10s)) << text_of("body");
  for (const char* part : {".frame-dock .question-card", ".frame-composer input", ".frame-stop", ".frame-composer button[type=submit]"})
    EXPECT_TRUE(on_screen(part)) << part << " at " << box_of(part);
  // The card's own action stays whole in the dock, however its lines scroll.
  const std::string answer = ".frame-dock .question-card .card-actions .primary";
  EXPECT_TRUE(pressable(answer)) << box_of(answer) << " in the lines at " << box_of(".frame-dock-lines");
  EXPECT_GE(js("return document.querySelector('.frame-main').getBoundingClientRect().height / innerHeight").get<double>(), 0.35) << box_of(".frame-main");
  EXPECT_LT(js("return document.querySelector('.frame-header').getBoundingClientRect().height").get<double>(), 64) << box_of(".frame-header");
  shot("7b-question-1024");
  app.driver().webdriver("POST", "/window/rect", {{"width", rect.value("width", 1280)}, {"height", rect.value("height", 820)}});
  ASSERT_TRUE(wait_for([&] { return js("return innerWidth > 1024").get<bool>(); }, 10s));
  ASSERT_TRUE(say("710"));
  ASSERT_TRUE(wait_for([&] { return operations().size() == 1; }, 60s)) << stored().dump();
  EXPECT_EQ(operations()[0]["data"].value("amount", 0), 71'000);
  ASSERT_TRUE(reply_has("Записала: такси 710 ₽.")) << text_of(".frame-dock");
  EXPECT_FALSE(js("return !!document.querySelector('.frame-dock .question-card')").get<bool>());
  shot("8-answered");

  // A picture on the X clipboard, Ctrl+V in the section's composer: a chip, then the phrase carries it.
  const auto receipt = app.home() / "receipt.png";
  write_receipt(receipt);
  velora_testing::Child clipboard({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", receipt.string()}, false);
  // The paste asks for the selection only once xclip owns it.
  ASSERT_TRUE(wait_for([&] { return run("xclip -o -selection clipboard -t TARGETS 2>/dev/null").find("image/png") != std::string::npos; }, 10s));
  ASSERT_TRUE(app.type(field, std::string(AppSession::kControl) + "v" + AppSession::kNull));
  ASSERT_TRUE(wait_js("document.querySelector('.frame-composer .attachment-chip')", 15s)) << text_of(".frame-dock");
  shot("9-receipt-attached");
  app.backend().clear_requests();
  app.backend().push_chat_text("На чеке 1 240 ₽ — записать?", "-1");
  ASSERT_TRUE(say("запиши чек"));
  ASSERT_TRUE(reply_has("На чеке 1 240 ₽ — записать?")) << text_of(".frame-dock");
  std::string sent;
  for (const auto& r : app.backend().requests())
    if (r.path == "/v1/chat/completions") sent += r.json().dump();
  EXPECT_NE(sent.find("Прикреплено:"), std::string::npos) << sent.substr(0, 2000);
  EXPECT_NE(sent.find(".png"), std::string::npos);
  EXPECT_FALSE(js("return !!document.querySelector('.frame-composer .attachment-chip')").get<bool>());
  clipboard.stop();

  // The model holds its answer: the dock offers a stop, and the stop ends the task.
  app.backend().set_hold("/v1/chat/completions", true);
  ASSERT_TRUE(say("сколько ушло на еду?"));
  ASSERT_TRUE(wait_js("document.querySelector('.frame-stop')", 30s)) << text_of(".frame-dock");
  shot("10-running");
  ASSERT_TRUE(app.click(".frame-stop"));
  ASSERT_TRUE(reply_has(ru ? "Остановлено" : "Stopped")) << text_of(".frame-dock");
  EXPECT_FALSE(js("return !!document.querySelector('.frame-stop')").get<bool>());
  shot("11-stopped");
  app.backend().set_hold("/v1/chat/completions", false);

  // The chat list shows the sections' tiles, this one current; a chat chosen there leaves the section.
  ASSERT_TRUE(app.click(".titlebar-button[aria-pressed=false]"));
  ASSERT_TRUE(wait_js("document.querySelector('.workspace-sidebar .section-tile.active')")) << text_of("body");
  EXPECT_TRUE(wait_js("document.querySelector('.workspace-sidebar .section-tile.active').textContent.trim() === " + json(GetParam().menu).dump()))
      << text_of(".workspace-sidebar");
  shot("12-sidebar-tiles");
  ASSERT_TRUE(app.click(".workspace-sidebar .task-select"));
  ASSERT_TRUE(wait_js("!document.querySelector('.section-frame') && !!document.querySelector('.chat-column')")) << text_of("body");
  EXPECT_FALSE(js("return !!document.querySelector('.workspace-sidebar .section-tile.active')").get<bool>());

  // «Новая задача» in the list while the section is open shows the new chat; pressed again from the
  // section, it shows that same empty chat instead of leaving another one in the list each time.
  const std::string new_task = ru ? "Новая задача" : "New task";
  const auto chats_listed = [&] { return js("return document.querySelectorAll('.workspace-sidebar .task-item').length").get<int>(); };
  int listed = -1;
  for (int press = 0; press < 3; ++press) {
    ASSERT_TRUE(app.click(".workspace-sidebar .section-tile"));
    ASSERT_TRUE(wait_js("!!document.querySelector('.section-frame')")) << text_of("body");
    ASSERT_TRUE(app.click(".workspace-sidebar .new-task"));
    ASSERT_TRUE(wait_js("!document.querySelector('.section-frame') && document.querySelector('.chat-header .chat-title') && "
                        "document.querySelector('.chat-header .chat-title').textContent === " + json(new_task).dump()))
        << text_of("body");
    if (listed < 0) listed = chats_listed();
    EXPECT_EQ(chats_listed(), listed) << text_of(".workspace-sidebar");
    EXPECT_EQ(js("return document.querySelector('.workspace-sidebar .task-select[aria-current=page]').textContent.trim()"), new_task);
  }
  shot("13-new-task-from-section");
}

INSTANTIATE_TEST_SUITE_P(Languages, FinanceE2E, ::testing::Values(Lang{"ru", "Мои финансы"}, Lang{"en", "My finances"}),
                         [](const auto& info) { return std::string(info.param.code); });

}  // namespace
