// Synthetic mouse and keyboard input through XTest.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "velora_platform/x11.hpp"
#include "x11/connection.hpp"

namespace velora_platform::x11 {

using internal::Connection;

namespace {

// What synthetic input needs on X11, each said with the way to get it.
constexpr const char* kNoDisplayText =
    "Нет доступа к X-дисплею — без него нажатия мыши и клавиатуры не доходят до приложений. Войдите в графический "
    "сеанс X11 (переменная DISPLAY должна указывать на работающий X-сервер, например :0) и перезапустите приложение.";
constexpr const char* kNoXTestText =
    "Нет расширения XTest у X-сервера — без него нажатия мыши и клавиатуры не доходят до приложений. Включите XTest в "
    "X-сервере (Xorg — без Option \"XTEST\" \"Disable\" в разделе Extensions; Xvfb, Xephyr и VNC-сервер — без ключа "
    "-extension XTEST) и перезапустите приложение.";
constexpr const char* kNoSource = "Не удалось создать источник событий ввода";
constexpr const char* kMouseFailed = "Не удалось создать событие мыши";
constexpr const char* kScrollFailed = "Не удалось создать событие прокрутки";
constexpr const char* kKeyFailed = "Не удалось создать событие клавиатуры";

constexpr auto kPause = std::chrono::milliseconds(24);
constexpr auto kDragPause = std::chrono::milliseconds(12);
// Pacing between typed characters (the pace of xdotool's default): toolkits drop keys that arrive
// faster than they handle them.
constexpr auto kTypePause = std::chrono::milliseconds(6);
constexpr auto kUnbindPause = std::chrono::milliseconds(80);
// Wheel clicks posted for one axis at most: an absurd amount must not keep the call busy for hours.
constexpr std::int64_t kMaxWheelClicks = 1000;

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// A connection that can post synthetic events, or the reason it cannot.
std::expected<void, std::string> open_input(Connection& c, const char* no_display_text) {
  if (!c) return std::unexpected(no_display_text);
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(c.get(), &ev, &err, &major, &minor)) return std::unexpected(kNoXTestText);
  return {};
}

int x_button(int button) {
  switch (button) {
    case 1: return 3;
    case 2: return 2;
    default: return 1;
  }
}

int to_int(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(std::lround(v), -32768L, 32767L));
}

bool motion(Connection& c, double x, double y) {
  return XTestFakeMotionEvent(c.get(), c.screen(), to_int(x), to_int(y), CurrentTime) != 0;
}

bool button_event(Connection& c, int button, bool down) {
  return XTestFakeButtonEvent(c.get(), static_cast<unsigned>(button), down ? True : False, CurrentTime) != 0;
}

// ---- keyboard map ----

struct KeyMap {
  int min_code = 0, max_code = 0, per_code = 0;
  std::vector<KeyCode> spare;  // keycodes with no keysym at all, free for us to bind
};

KeyMap read_map(Connection& c) {
  KeyMap m;
  XDisplayKeycodes(c.get(), &m.min_code, &m.max_code);
  int count = m.max_code - m.min_code + 1;
  KeySym* syms = XGetKeyboardMapping(c.get(), static_cast<KeyCode>(m.min_code), count, &m.per_code);
  if (!syms) return m;
  for (int i = 0; i < count; ++i) {
    bool empty = true;
    for (int j = 0; j < m.per_code; ++j) empty = empty && syms[i * m.per_code + j] == NoSymbol;
    // Keycode 8 is the first real key; the top of the range is often claimed by the server later.
    if (empty) m.spare.push_back(static_cast<KeyCode>(m.min_code + i));
  }
  XFree(syms);
  return m;
}

// Every column (both shift levels of every group) carries the keysym, so the key types the same
// character whatever group is active and whatever modifiers the user holds.
void bind(Connection& c, const KeyMap& m, KeyCode code, KeySym sym) {
  std::vector<KeySym> row(static_cast<std::size_t>(std::max(m.per_code, 1)), sym);
  XChangeKeyboardMapping(c.get(), code, static_cast<int>(row.size()), row.data(), 1);
}

void unbind(Connection& c, const KeyMap& m, const std::vector<KeyCode>& codes) {
  for (KeyCode code : codes) bind(c, m, code, NoSymbol);
  c.sync();
}

std::vector<char32_t> code_points(const std::string& text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(text[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cb & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// ---- key names ----

const std::map<std::string, KeySym, std::less<>>& key_table() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, KeySym, std::less<>>{
        {"enter", XK_Return},      {"return", XK_Return},    {"tab", XK_Tab},
        {"space", XK_space},       {"spacebar", XK_space},   {"backspace", XK_BackSpace},
        {"delete", XK_BackSpace},  {"escape", XK_Escape},    {"esc", XK_Escape},
        {"forward_delete", XK_Delete}, {"del", XK_Delete},   {"up", XK_Up},
        {"arrowup", XK_Up},        {"down", XK_Down},        {"arrowdown", XK_Down},
        {"left", XK_Left},         {"arrowleft", XK_Left},   {"right", XK_Right},
        {"arrowright", XK_Right},  {"home", XK_Home},        {"end", XK_End},
        {"pageup", XK_Prior},      {"page_up", XK_Prior},    {"pagedown", XK_Next},
        {"page_down", XK_Next},    {"help", XK_Help},        {"minus", XK_minus},
        {"insert", XK_Insert},     {"ins", XK_Insert},       {"pause", XK_Pause},
        {"break", XK_Pause},
        {"equal", XK_equal},       {"'", XK_apostrophe},     {",", XK_comma},
        {"-", XK_minus},           {".", XK_period},         {"/", XK_slash},
        {";", XK_semicolon},       {"=", XK_equal},          {"[", XK_bracketleft},
        {"\\", XK_backslash},      {"]", XK_bracketright},   {"`", XK_grave},
    };
    for (int i = 1; i <= 20; ++i) t->emplace(fmt::format("f{}", i), XK_F1 + (i - 1));
    for (char ch = 'a'; ch <= 'z'; ++ch) t->emplace(std::string(1, ch), XK_a + (ch - 'a'));
    for (char ch = '0'; ch <= '9'; ++ch) t->emplace(std::string(1, ch), XK_0 + (ch - '0'));
    return t;
  }();
  return *table;
}

// nullopt: unknown; NoSymbol: a known modifier with no key of its own on X11 ("fn").
std::optional<KeySym> modifier_key(std::string_view name) {
  // The shortcuts the model knows are written with cmd; on Linux the same shortcuts use Control.
  for (const char* n : {"cmd", "command", "meta", "super", "win", "windows", "ctrl", "control"})
    if (name == n) return XK_Control_L;
  for (const char* n : {"alt", "opt", "option"})
    if (name == n) return XK_Alt_L;
  if (name == "shift") return XK_Shift_L;
  if (name == "fn" || name == "function") return NoSymbol;
  return std::nullopt;
}

}  // namespace

namespace detail {

unsigned long keysym_for(char32_t cp) {
  if (cp == U'\n' || cp == U'\r') return XK_Return;
  if (cp == U'\t') return XK_Tab;
  // Latin-1 characters have keysyms equal to their code points; everything else uses the
  // Unicode keysym range.
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000UL + cp;
}

std::int32_t wheel_lines(double amount) {
  if (std::isnan(amount)) return 0;
  double r = std::round(amount);  // halves away from zero
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

}  // namespace detail

Outcome input_ready() {
  Connection c;
  return open_input(c, kNoDisplayText);
}

Outcome mouse_move(double x, double y) {
  Connection c;
  if (auto ok = open_input(c, kNoSource); !ok) return ok;
  motion(c, x, y);
  if (c.sync() != 0) return std::unexpected(kMouseFailed);
  return {};
}

Outcome mouse_click(int button, std::uint32_t count, double x, double y) {
  Connection c;
  if (auto ok = open_input(c, kNoSource); !ok) return ok;
  if (count == 0) count = 1;
  int b = x_button(button);
  motion(c, x, y);
  XFlush(c.get());
  pause(kPause);
  for (std::uint32_t i = 1; i <= count; ++i) {
    button_event(c, b, true);
    XFlush(c.get());
    pause(kPause);
    button_event(c, b, false);
    XFlush(c.get());
    if (i < count) pause(kPause);
  }
  if (c.sync() != 0) return std::unexpected(kMouseFailed);
  return {};
}

Outcome mouse_drag(int button, double from_x, double from_y, double to_x, double to_y) {
  Connection c;
  if (auto ok = open_input(c, kNoSource); !ok) return ok;
  int b = x_button(button);
  motion(c, from_x, from_y);
  XFlush(c.get());
  pause(kPause);
  button_event(c, b, true);
  XFlush(c.get());
  pause(kPause);
  for (int i = 1; i <= 12; ++i) {
    motion(c, from_x + (to_x - from_x) * i / 12.0, from_y + (to_y - from_y) * i / 12.0);
    XFlush(c.get());
    pause(kDragPause);
  }
  button_event(c, b, false);
  if (c.sync() != 0) return std::unexpected(kMouseFailed);
  return {};
}

Outcome mouse_scroll(std::optional<std::pair<double, double>> at, double horizontal, double vertical) {
  Connection c;
  if (auto ok = open_input(c, kNoSource); !ok) return ok;
  if (at) {
    motion(c, at->first, at->second);
    XFlush(c.get());
    pause(kPause);
  }
  auto clicks = [&](std::int32_t lines, int positive_button, int negative_button) {
    std::int64_t n = std::min<std::int64_t>(std::llabs(static_cast<std::int64_t>(lines)), kMaxWheelClicks);
    int b = lines > 0 ? positive_button : negative_button;
    for (std::int64_t i = 0; i < n; ++i) {
      button_event(c, b, true);
      button_event(c, b, false);
    }
  };
  // Buttons 4/5 scroll up/down, 6/7 left/right.
  clicks(detail::wheel_lines(vertical), 4, 5);
  clicks(detail::wheel_lines(horizontal), 6, 7);
  if (c.sync() != 0) return std::unexpected(kScrollFailed);
  return {};
}

Outcome key_type(const std::string& text) {
  if (text.empty()) return {};
  Connection c;
  if (auto ok = open_input(c, kNoSource); !ok) return ok;
  std::vector<char32_t> cps;
  {
    auto all = code_points(text);
    // A Windows line ending is one Enter, not two.
    for (std::size_t k = 0; k < all.size(); ++k)
      if (!(all[k] == U'\r' && k + 1 < all.size() && all[k + 1] == U'\n')) cps.push_back(all[k]);
  }
  KeyMap map = read_map(c);
  if (map.spare.empty() || map.per_code <= 0) return std::unexpected(kKeyFailed);

  std::size_t i = 0;
  while (i < cps.size()) {
    // One batch: as many characters as have distinct keysyms fitting the spare keycodes.
    std::map<KeySym, KeyCode> bound;
    std::vector<KeyCode> used;
    std::size_t end = i;
    while (end < cps.size()) {
      KeySym sym = detail::keysym_for(cps[end]);
      if (!bound.contains(sym)) {
        if (used.size() == map.spare.size()) break;
        KeyCode code = map.spare[used.size()];
        bind(c, map, code, sym);
        bound.emplace(sym, code);
        used.push_back(code);
      }
      ++end;
    }
    if (c.sync() != 0) {
      unbind(c, map, used);
      return std::unexpected(kKeyFailed);
    }
    for (; i < end; ++i) {
      KeyCode code = bound.at(detail::keysym_for(cps[i]));
      XTestFakeKeyEvent(c.get(), code, True, CurrentTime);
      XTestFakeKeyEvent(c.get(), code, False, CurrentTime);
      XFlush(c.get());
      pause(kTypePause);
    }
    bool failed = c.sync() != 0;
    // A client looks a keycode up when it reads the event, not when it arrives: a busy one needs
    // time before the keymap changes again.
    pause(kUnbindPause);
    unbind(c, map, used);
    if (failed) return std::unexpected(kKeyFailed);
  }
  return {};
}

Outcome key_press(const std::string& key, const std::vector<std::string>& modifiers) {
  auto it = key_table().find(key);
  if (it == key_table().end())
    return std::unexpected(fmt::format("Неизвестная клавиша: {}. Примеры: enter, tab, escape, up, f5, a, 1", key));
  std::vector<KeySym> mods;
  for (const auto& m : modifiers) {
    auto sym = modifier_key(m);
    if (!sym) return std::unexpected(fmt::format("Неизвестный модификатор: {}. Допустимы cmd, ctrl, alt, shift, fn", m));
    if (*sym != NoSymbol && std::find(mods.begin(), mods.end(), *sym) == mods.end()) mods.push_back(*sym);
  }
  Connection c;
  if (auto ok = open_input(c, kNoSource); !ok) return ok;

  std::optional<KeyMap> map;
  std::vector<KeyCode> borrowed;
  auto code_for = [&](KeySym sym) -> KeyCode {
    KeyCode code = XKeysymToKeycode(c.get(), sym);
    if (code != 0) return code;
    // A key this keyboard lacks (F13 and up, Help): bind it to a spare keycode for the press.
    if (!map) map = read_map(c);
    if (borrowed.size() >= map->spare.size() || map->per_code <= 0) return 0;
    code = map->spare[borrowed.size()];
    bind(c, *map, code, sym);
    borrowed.push_back(code);
    return code;
  };
  std::vector<KeyCode> mod_codes;
  for (KeySym s : mods) {
    KeyCode code = code_for(s);
    if (code == 0) return std::unexpected(kKeyFailed);
    mod_codes.push_back(code);
  }
  KeyCode key_code = code_for(it->second);
  if (key_code == 0 || c.sync() != 0) {
    if (map) unbind(c, *map, borrowed);
    return std::unexpected(kKeyFailed);
  }
  for (KeyCode m : mod_codes) XTestFakeKeyEvent(c.get(), m, True, CurrentTime);
  XTestFakeKeyEvent(c.get(), key_code, True, CurrentTime);
  XFlush(c.get());
  pause(kPause);
  XTestFakeKeyEvent(c.get(), key_code, False, CurrentTime);
  for (auto m = mod_codes.rbegin(); m != mod_codes.rend(); ++m) XTestFakeKeyEvent(c.get(), *m, False, CurrentTime);
  XFlush(c.get());
  pause(kPause);
  bool failed = c.sync() != 0;
  if (map) unbind(c, *map, borrowed);
  if (failed) return std::unexpected(kKeyFailed);
  return {};
}

std::expected<std::pair<double, double>, std::string> cursor_position() {
  Connection c;
  if (!c) return std::unexpected(kNoSource);
  Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!c.answered(XQueryPointer(c.get(), c.root(), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)))
    return std::unexpected("Не удалось прочитать позицию курсора");
  return std::pair<double, double>{rx, ry};
}

}  // namespace velora_platform::x11
