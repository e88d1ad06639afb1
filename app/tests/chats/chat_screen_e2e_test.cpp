// The chat screen of the real program as a user works it, on a desktop with a window manager and
// against the in-process fake backend with scripted model replies: a request typed and sent with
// Enter gets its answer; a scripted write over an existing file asks whether to change the file
// itself, is listed under "Что изменено", and "Вернуть" puts the original bytes back on disk; a
// write into a hidden folder asks permission, and with the window hidden that brings the window
// back with urgency, which the answer clears; Ctrl+K finds the first chat by a word of its answer
// and opens it; a picture on the X clipboard pasted with Ctrl+V becomes an image chip and a file
// under ~/.velora/attachments; a file dragged from another window onto the composer joins the
// attachments. One program start for all of it; every step leaves a screenshot under
// test-artifacts/chat-screen/.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "velora_testing/app_test.hpp"

using velora_testing::AppOptions;
using velora_testing::AppSession;
using velora_testing::Picture;
using velora_testing::shell_driver::Driver;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A small picture with something on it (a thumbnail of one flat colour would prove nothing).
void write_png(const std::filesystem::path& path) {
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 96, 64);
  const int stride = gdk_pixbuf_get_rowstride(pix);
  guchar* px = gdk_pixbuf_get_pixels(pix);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96; ++x) {
      guchar* p = px + y * stride + x * 3;
      p[0] = static_cast<guchar>(x * 2);
      p[1] = static_cast<guchar>(y * 4);
      p[2] = (x / 16 + y / 16) % 2 ? 220 : 40;
    }
  }
  gdk_pixbuf_save(pix, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pix);
}

class ChatScreenE2E : public velora_testing::AppTest<> {
 protected:
  ChatScreenE2E()
      : AppTest(AppOptions{.suite = "chat-screen", .window_manager = true, .tools = {"xdotool", "xclip", "import"}, .language = "ru"}) {}

  void SetUp() override {
    // Accounts have taken the terms already: the start signs in as a guest and lands in the chat.
    velora_testing::accept_terms(app);
    VELORA_E2E_REQUIRE_STARTED(app.start());
    ASSERT_TRUE(app.wait_js("document.querySelector('.desktop-shell .composer-input:not([disabled])')", 40s))
        << app.text();
  }

  std::string active_chat() {
    auto v = app.js("return window.__VELORA_E2E__.chats().activeChatId");
    return v.is_string() ? v.get<std::string>() : "";
  }
  bool new_chat() {
    const auto before = active_chat();
    return app.click(".titlebar-button[aria-keyshortcuts='Control+N'], .sidebar .new-task") &&
           Driver::wait_for([&] { return active_chat() != before && !active_chat().empty(); }, 5s);
  }
  bool send(const std::string& text) { return app.type(".composer-input", text + AppSession::kEnter); }

  std::string urgency_of(const std::string& window) {
    return velora_testing::run_output({"xprop", "-id", window, "WM_HINTS", "_NET_WM_STATE"}).value_or("");
  }
  static bool urgent(const std::string& props) { return props.find("rgency") != std::string::npos || props.find("DEMANDS_ATTENTION") != std::string::npos; }
};

TEST_F(ChatScreenE2E, AskAllowUndoSearchAndPaste) {
  auto& backend = app.backend();

  // 1. A request typed and sent with Enter; the scripted reply is the answer.
  const std::string answer = "Столица Исландии — Рейкьявик, город гейзеров.";
  backend.push_chat_text(answer, "-1");
  ASSERT_TRUE(send("Как называется столица Исландии?"));
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes(" + json(answer).dump() + ")", 40s)) << app.text();
  const std::string first_chat = active_chat();
  ASSERT_FALSE(first_chat.empty());
  shot("1-answer", answer);

  // 2. In a new chat, a scripted write over an existing file: the task asks whether to change the
  // file itself; it is listed under "Что изменено" and "Вернуть" puts the original bytes back.
  ASSERT_TRUE(new_chat());
  const auto docs = app.home() / "Документы";
  std::filesystem::create_directories(docs);
  const auto plan = docs / "plan.txt";
  const std::string original = "исходный план\n\x01\x02 байты как были\n";
  std::ofstream(plan, std::ios::binary) << original;
  backend.push_chat_tool_call("enable_tools", {{"categories", json::array({"files"})}}, "call_groups", "-1");
  backend.push_chat_tool_call("write_file", {{"path", plan.string()}, {"content", "новый план\n"}}, "call_write", "-2");
  backend.push_chat_text("Переписала план.", "-3");
  ASSERT_TRUE(send("Перепиши мой план в " + plan.string()));
  ASSERT_TRUE(app.wait_js("document.querySelector('.question-card')", 20s)) << app.text();
  ASSERT_TRUE(app.click("//section[contains(@class,'question-card')]//button[.//*[normalize-space(.)='Изменить исходный файл']]"))
      << app.text(".question-card");
  ASSERT_TRUE(app.click("//section[contains(@class,'question-card')]//button[normalize-space(.)='Ответить']"))
      << app.text(".question-card");
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes('Переписала план.')", 30s)) << app.text();
  EXPECT_EQ(read_bytes(plan), "новый план\n");
  ASSERT_TRUE(app.wait_js("document.querySelector('.file-changes')", 10s)) << app.text();
  if (app.js("return document.querySelector('.file-changes-toggle').getAttribute('aria-expanded')") != "true") {
    ASSERT_TRUE(app.click(".file-changes-toggle"));
  }
  ASSERT_TRUE(app.wait_js("document.querySelector('.file-change-rows')", 5s)) << app.text(".file-changes");
  EXPECT_NE(app.text(".file-changes").find("Что изменено"), std::string::npos) << app.text(".file-changes");
  EXPECT_NE(app.text(".file-change-rows").find("plan.txt"), std::string::npos) << app.text(".file-changes");
  shot("2-changes", "Что изменено");
  ASSERT_TRUE(app.click("//ul[contains(@class,'file-change-rows')]//button[normalize-space(.)='Вернуть']"))
      << app.text(".file-changes");
  EXPECT_TRUE(Driver::wait_for([&] { return read_bytes(plan) == original; }, 10s)) << read_bytes(plan);
  shot("3-reverted", "plan.txt");

  // 4. A write into a hidden folder asks first. The window is hidden before the card comes up: the
  // card brings it back with urgency, and the answer clears it.
  const auto todo = app.home() / ".notes" / "todo.txt";
  // The model's answers are held until the window is out of sight.
  backend.set_hold("/v1/chat/completions", true);
  backend.push_chat_tool_call("enable_tools", {{"categories", json::array({"files"})}}, "call_groups", "-1");
  backend.push_chat_tool_call("write_file", {{"path", todo.string()}, {"content", "купить хлеб\n"}}, "call_todo", "-2");
  backend.push_chat_text("Записала список дел.", "-3");
  ASSERT_TRUE(send("Запиши список дел в " + todo.string()));
  ASSERT_EQ(app.ipc("plugin:window|close")["ok"], true);
  // No tray host on this desktop: the closed window waits in the task bar, out of sight.
  ASSERT_TRUE(Driver::wait_for([&] { return AppSession::window_id("VELORA").empty(); }, 5s));
  backend.set_hold("/v1/chat/completions", false);
  std::string window;
  ASSERT_TRUE(Driver::wait_for([&] { return !(window = AppSession::window_id("VELORA")).empty(); }, 20s))
      << "the window did not come back; " << app.text();
  EXPECT_TRUE(Driver::wait_for([&] { return urgent(urgency_of(window)); }, 20s)) << urgency_of(window);
  ASSERT_TRUE(app.wait_js("document.querySelector('.permission-card')", 10s)) << app.text();
  shot("4-permission", "todo.txt");
  ASSERT_TRUE(app.click("//section[contains(@class,'permission-card')]//button[normalize-space(.)='Можно один раз']"))
      << app.text(".permission-card");
  EXPECT_TRUE(Driver::wait_for([&] { return !urgent(urgency_of(window)); }, 5s)) << urgency_of(window);
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes('Записала список дел.')", 30s)) << app.text();
  EXPECT_EQ(read_bytes(todo), "купить хлеб\n");

  // 5. Ctrl+K, a word of the first answer, Enter: the first chat opens. The composer takes keys once
  // the task is over (it waits for a running task while the service does not switch steering on).
  ASSERT_NE(active_chat(), first_chat);
  ASSERT_TRUE(app.wait_js("!document.querySelector('.composer-input').disabled", 20s)) << app.text();
  ASSERT_TRUE(app.type(".composer-input", std::string(AppSession::kControl) + "k" + AppSession::kNull));
  ASSERT_TRUE(app.wait_js("document.querySelector('.search-dialog input')", 5s)) << app.text();
  ASSERT_TRUE(app.type(".search-dialog input", "гейзеров"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.search-hit mark')", 5s)) << app.text(".search-dialog");
  shot("5-search", "гейзеров");
  ASSERT_TRUE(app.type(".search-dialog input", AppSession::kEnter));
  EXPECT_TRUE(Driver::wait_for([&] { return active_chat() == first_chat; }, 5s)) << active_chat();
  EXPECT_TRUE(app.wait_js("!document.querySelector('.search-dialog')", 5s));

  // 3. A picture on the X clipboard, Ctrl+V in the composer: an image chip with its thumbnail and
  // the picture kept under ~/.velora/attachments.
  ASSERT_TRUE(new_chat());
  const auto png = app.home() / "clip.png";
  write_png(png);
  velora_testing::Child clipboard({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", png.string()}, false);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(app.type(".composer-input", std::string(AppSession::kControl) + "v" + AppSession::kNull));
  ASSERT_TRUE(app.wait_js("document.querySelector('.attachment-chip img.attachment-thumb')", 15s))
      << app.text(".composer");
  const auto kept = app.data_root() / "attachments";
  std::vector<std::filesystem::path> pngs;
  if (std::filesystem::exists(kept)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(kept)) {
      if (e.is_regular_file() && read_bytes(e.path()).starts_with("\x89PNG")) pngs.push_back(e.path());
    }
  }
  ASSERT_EQ(pngs.size(), 1u) << kept;
  EXPECT_NE(app.text(".attachment-chip").find(pngs[0].filename().string()), std::string::npos) << app.text(".attachment-chip");
  shot("6-pasted-image", pngs[0].filename().string());
  clipboard.stop();

#ifdef VELORA_DRAG_SOURCE
  // A file dragged from another program's window (as from a file manager) and dropped on the
  // composer joins the attachments, also while the in-app browser shows a page beside it.
  std::ofstream(app.home() / "pane.html") << "<!doctype html><title>pane</title><body style='background:#2a6cd6'>";
  auto pane = app.ipc("browser_panel_open", {{"chatId", "e2e-drop-pane"}, {"url", "file://" + (app.home() / "pane.html").string()}});
  ASSERT_EQ(pane["ok"], true) << pane.dump();
  ASSERT_EQ(app.ipc("browser_panel_set_bounds", {{"chatId", "e2e-drop-pane"}, {"bounds", json::array({0, 0, 200, 150})}})["ok"],
            true);
  ASSERT_TRUE(Driver::wait_for([&] {
    return app.ipc("browser_panel_status", {{"chatId", "e2e-drop-pane"}})["value"]["open"] == true;
  }, 20s));
  const auto report = app.home() / "отчёт за май.txt";
  std::ofstream(report) << "итоги\n";
  velora_testing::Child source({VELORA_DRAG_SOURCE, "10", "10", report.string()}, true);
  ASSERT_EQ(source.line(10s).value_or(""), "ready");
  auto geometry = velora_testing::run_output({"xdotool", "getwindowgeometry", "--shell", window}).value_or("");
  auto field = [&](const std::string& key) {
    auto at = geometry.find(key + "=");
    return at == std::string::npos ? -1 : std::stoi(geometry.substr(at + key.size() + 1));
  };
  auto box = app.js("const r = document.querySelector('.composer-box').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];");
  ASSERT_TRUE(box.is_array()) << box.dump();
  const int tx = field("X") + box[0].get<int>(), ty = field("Y") + box[1].get<int>();
  using velora_testing::run_ok;
  // Each step waits on what the source or the page says, so a busy machine only makes it slower.
  std::vector<std::string> heard;
  auto hear = [&](const std::string& word, std::chrono::milliseconds limit) {
    while (auto l = source.line(limit)) {
      heard.push_back(*l);
      limit = 0ms;
    }
    return std::find(heard.begin(), heard.end(), word) != heard.end();
  };
  auto move = [&](int x, int y) { return run_ok({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}); };
  ASSERT_TRUE(run_ok({"xdotool", "mousemove", "80", "50", "mousedown", "1"}));
  // GTK starts a drag once the pointer has passed its threshold with the button held.
  for (int step = 1; step <= 40 && !hear("begun", 100ms); ++step) move(80 + step % 20 + 4, 50);
  ASSERT_TRUE(hear("begun", 0ms)) << testing::PrintToString(heard);
  for (int step = 1; step <= 10; ++step) move(80 + (tx - 80) * step / 10, 50 + (ty - 50) * step / 10);
  // Nudged over the composer until the page has taken the drag over and the source knows the drop
  // would be accepted; only then is the button let go.
  auto ready = [&] {
    return hear("accepted", 50ms) && app.js("return !!document.querySelector('.composer.dragging')") == true;
  };
  bool over = false;
  for (int nudge = 0; nudge < 200 && !over; ++nudge) {
    move(tx + (nudge % 2 ? 3 : -3), ty);
    over = ready();
  }
  ASSERT_TRUE(over) << testing::PrintToString(heard) << " at " << tx << "," << ty << " " << geometry;
  ASSERT_TRUE(run_ok({"xdotool", "mouseup", "1"}));
  EXPECT_TRUE(hear("dropped", 10s)) << testing::PrintToString(heard);
  EXPECT_TRUE(app.wait_js("document.querySelector('.attachment-chips') && document.querySelector('.attachment-chips').innerText.includes('отчёт за май.txt')", 10s))
      << app.text(".composer") << " at " << tx << "," << ty << " " << geometry;
  EXPECT_EQ(app.js("return location.href"), "velora-app://localhost/index.html");
  shot("7-dropped-file", "отчёт за май.txt");
  EXPECT_EQ(app.ipc("browser_panel_destroy", {{"chatId", "e2e-drop-pane"}})["ok"], true);
#endif
}

}  // namespace
