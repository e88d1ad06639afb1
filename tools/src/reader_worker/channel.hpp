#pragma once
// The messages between the program and a worker over their socket: two lengths of four bytes each
// (little-endian), the header's and the body's, then the header (a JSON object) and the body as raw
// bytes (a tool's data as JSON text, a document's snippet, a picture, a path).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora_tools::reader_worker::channel {

using Clock = std::chrono::steady_clock;

// Larger messages are taken for a broken channel.
inline constexpr std::uint32_t kMaxMessage = 1536u * 1024 * 1024;

// What a worker that ran out of memory exits with (its allocation failed, or it was ended by a
// signal while its address space stood at the limit).
inline constexpr int kExitOutOfMemory = 86;

// Writes the whole message, `fds` passed along with it (they stay the caller's); false when the
// other side is gone.
bool write_message(int fd, std::string_view header, std::string_view body = {}, const std::vector<int>& fds = {});

enum class Read { ok, closed, timed_out, stopped };

// Reads one message into `header` and `body`. `closed`: the other side went away (or sent what
// is no message); `timed_out`: the deadline passed first; `stopped`: `stop` answered true (asked
// about every tenth of a second while waiting).
// Descriptors that came with the message are added to `fds` (close-on-exec; the caller's to close),
// or closed at once when it is null.
Read read_message(int fd, nlohmann::ordered_json& header, std::string& body, Clock::time_point deadline,
                  const std::function<bool()>& stop = nullptr, std::vector<int>* fds = nullptr);

}  // namespace velora_tools::reader_worker::channel
