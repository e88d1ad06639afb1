#include "velora_tools/snapshots.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "runtime/core_text.hpp"
#include "velora_tools/data_root.hpp"

namespace velora_tools::snapshots {

namespace {

constexpr auto kSweepSpacing = std::chrono::seconds(21'600);
constexpr long long kMaxAgeSeconds = 1'209'600;

struct SweepState {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last;
};

SweepState& sweep_state() {
  static SweepState s;
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_prefix_char(char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-'; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// 8 digits, "-", 6 digits, "-", prefix, "-", 6 hex digits, ".png" or ".jpg" (already lower-cased).
bool matches_current_form(std::string_view n) {
  if (n.size() < 20 || !(ends_with(n, ".png") || ends_with(n, ".jpg"))) return false;
  std::string_view stem = n.substr(0, n.size() - 4);
  for (int i = 0; i < 8; ++i) {
    if (!is_digit(stem[i])) return false;
  }
  if (stem[8] != '-') return false;
  for (int i = 9; i < 15; ++i) {
    if (!is_digit(stem[i])) return false;
  }
  if (stem[15] != '-') return false;
  std::string_view rest = stem.substr(16);  // prefix "-" hex6
  if (rest.size() < 8) return false;
  std::string_view hex = rest.substr(rest.size() - 6);
  if (rest[rest.size() - 7] != '-') return false;
  for (char c : hex) {
    if (!is_hex(c)) return false;
  }
  std::string_view prefix = rest.substr(0, rest.size() - 7);
  if (prefix.empty()) return false;
  for (char c : prefix) {
    if (!is_prefix_char(c)) return false;
  }
  return true;
}

std::string random_hex6() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:06x}", rng() & 0xffffff);
}

}  // namespace

bool is_screenshot_name(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  std::string n = core_text::ascii_lower(raw);
  if (n.size() >= 5 && n.starts_with("shot-") && n.size() >= 9 && ends_with(n, ".png")) {
    if (n.size() <= 9) return false;
    for (std::size_t i = 5; i < n.size() - 4; ++i) {
      if (!is_digit(n[i])) return false;
    }
    return true;
  }
  return matches_current_form(n);
}

void prune_screenshots_in(const std::filesystem::path& folder) {
  {
    auto& s = sweep_state();
    std::lock_guard lock(s.mutex);
    auto t = std::chrono::steady_clock::now();
    if (s.last && std::chrono::duration_cast<std::chrono::seconds>(t - *s.last) < kSweepSpacing) return;
    s.last = t;
  }
  auto reference = std::chrono::system_clock::now();
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (!is_screenshot_name(path.filename().string())) continue;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (mtime > reference) continue;
    if (reference - mtime > std::chrono::seconds(kMaxAgeSeconds)) {
      std::error_code rm;
      std::filesystem::remove(path, rm);
    }
  }
}

void prune_screenshots() {
  auto folder = app_subdir("screenshots");
  if (!folder) return;
  prune_screenshots_in(*folder);
}

std::expected<std::string, std::string> screenshot_path(std::string_view prefix) {
  auto folder = app_subdir("screenshots");
  if (!folder) return std::unexpected("Не удалось создать каталог для скриншотов");
  prune_screenshots_in(*folder);
  std::time_t secs = std::time(nullptr);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string name = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{}-{}.png", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, prefix, random_hex6());
  // The bytes of the path to write to; its answers show it in the listing's form.
  return (*folder / name).native();
}

namespace test_hooks {
void reset_sweep() {
  auto& s = sweep_state();
  std::lock_guard lock(s.mutex);
  s.last.reset();
}
}  // namespace test_hooks

}  // namespace velora_tools::snapshots
