// native-host: the relay a browser starts for the VELORA extension through native messaging.
// It speaks the browser's framing on standard input and output (a 4-byte length in native byte
// order, then that many bytes of JSON) and JSON lines on the program's socket
// ~/.velora/bridge/bridge.sock, passing every message on unchanged both ways.
//
// The browser accepts at most 1 MiB in one message from a host and drops the host for more, so a
// request over that size is never passed on: the relay answers the program itself with an error
// reply for that request's id. The browser starts the relay with the extension's origin as its
// first argument; the browser has already checked it against the manifest.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "velora_tools/data_root.hpp"

namespace {

using json = nlohmann::json;

// What a browser passes to a host at most, and what a host may send back.
constexpr std::uint32_t kMaxFromBrowser = 64u << 20;
constexpr std::size_t kMaxToBrowser = 1u << 20;
// A line from the program longer than this cannot be a message the browser would take, nor one we
// could answer by id without holding it all; the connection ends.
constexpr std::size_t kMaxLine = 64u << 20;

std::mutex g_socket_write;

void note(const std::string& text) {
  std::string line = "native-host: " + text + "\n";
  (void)!::write(2, line.data(), line.size());
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = fd == 1 ? ::write(fd, data, size) : ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, char* data, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool send_line(int sock, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::lock_guard lock(g_socket_write);
  return write_all(sock, line.data(), line.size());
}

bool send_frame(std::string_view message) {
  auto length = static_cast<std::uint32_t>(message.size());
  char prefix[4];
  std::memcpy(prefix, &length, 4);
  return write_all(1, prefix, 4) && write_all(1, message.data(), message.size());
}

// One line from the program, on its way to the browser.
bool to_browser(int sock, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  json value = json::parse(line, nullptr, false);
  // The browser drops a host that sends it something that is not JSON.
  if (value.is_discarded()) return true;
  if (line.size() <= kMaxToBrowser) return send_frame(line);
  if (value.is_object() && value.contains("id") && (value["id"].is_number_unsigned())) {
    json reply = {{"id", value["id"]},
                  {"ok", false},
                  {"error", "Запрос к браузеру больше 1 МБ: расширение не может его принять. Передайте данные частями."}};
    if (!send_line(sock, reply.dump())) return false;
  }
  note("сообщение для браузера больше 1 МБ не передано");
  return true;
}

void program_to_browser(int sock) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(sock, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t scanned = buffer.size();
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t i = scanned; i < buffer.size(); ++i) {
      if (buffer[i] != '\n') continue;
      if (!to_browser(sock, std::string_view(buffer).substr(start, i - start))) std::_Exit(0);
      start = i + 1;
    }
    buffer.erase(0, start);
    if (buffer.size() > kMaxLine) {
      note("строка от программы длиннее предела");
      break;
    }
  }
  // The program went away: the browser sees the host end.
  std::_Exit(0);
}

}  // namespace

int main(int, char**) {
  ::signal(SIGPIPE, SIG_IGN);
  auto root = velora_tools::data_root();
  if (!root) {
    note("не удалось определить каталог данных");
    return 1;
  }
  const std::string path = (*root / "bridge" / "bridge.sock").native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    note("путь к сокету слишком длинный: " + path);
    return 1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    note("нет связи с VELORA (" + path + "): " + std::strerror(errno));
    return 1;
  }

  std::thread(program_to_browser, sock).detach();

  // The browser's messages, one frame at a time, each passed on as one line.
  for (;;) {
    char prefix[4];
    std::size_t got = 0;
    if (!read_exact(0, prefix, 4, got)) {
      if (got != 0) note("оборванный заголовок сообщения от браузера");
      break;
    }
    std::uint32_t length;
    std::memcpy(&length, prefix, 4);
    if (length > kMaxFromBrowser) {
      note("сообщение от браузера длиной " + std::to_string(length) + " байт больше предела");
      break;
    }
    std::string message(length, '\0');
    if (!read_exact(0, message.data(), length, got)) {
      note("оборванное сообщение от браузера");
      break;
    }
    // A line must hold one message: white space between tokens may carry line breaks.
    if (message.find_first_of("\r\n") != std::string::npos) {
      json value = json::parse(message, nullptr, false);
      if (value.is_discarded()) continue;
      message = value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (!send_line(sock, message)) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  std::_Exit(0);
}
