#include "velora_lib/keep_awake.hpp"

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "velora_tools/trace.hpp"

namespace velora_lib::keep_awake {

namespace trace = velora_tools::trace;
namespace fs = std::filesystem;

const char* power_text(Power p) {
  switch (p) {
    case Power::Ac:
      return "ac";
    case Power::Battery:
      return "battery";
    default:
      return "unknown";
  }
}

nlohmann::ordered_json to_json(const KeepAwakeStatus& status) {
  nlohmann::ordered_json out;
  out["wanted"] = status.wanted;
  out["holding"] = status.holding;
  out["power"] = power_text(status.power);
  return out;
}

namespace platform {

namespace {

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

class LinuxPlatform : public Platform {
 public:
  LinuxPlatform(std::string bus_address, fs::path power_root)
      : bus_address_(std::move(bus_address)), power_root_(std::move(power_root)) {}

  std::expected<Assertion, std::string> take(const std::string& name) override {
    GError* err = nullptr;
    GDBusConnection* bus =
        bus_address_.empty()
            ? g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err)
            : g_dbus_connection_new_for_address_sync(
                  bus_address_.c_str(),
                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &err);
    if (!bus) return fail(err);
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "idle", "VELORA", name.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &err);
    g_object_unref(bus);
    if (!reply) return fail(err);
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = fds ? g_unix_fd_list_get(fds, index, &err) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) return fail(err);
    return Assertion{fd};
  }

  void release(Assertion assertion) override {
    if (assertion.fd >= 0) ::close(assertion.fd);
  }

  Power power_source() override { return power_source_at(power_root_); }

 private:
  static std::unexpected<std::string> fail(GError* err) {
    std::string text = err ? err->message : "no answer";
    if (err) g_error_free(err);
    return std::unexpected(fmt::format("Inhibit: {}", text));
  }
  std::string bus_address_;
  fs::path power_root_;
};

}  // namespace

Power power_source_at(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return Power::Unknown;
  bool mains_seen = false;
  bool battery = false;
  for (const auto& entry : it) {
    std::string type = first_line(entry.path() / "type");
    if (type == "Mains") {
      mains_seen = true;
      if (first_line(entry.path() / "online") == "1") return Power::Ac;
    } else if (type == "Battery" || type == "UPS") {
      battery = true;
    }
  }
  if (battery) return Power::Battery;
  if (mains_seen) return Power::Unknown;
  return Power::Ac;
}

std::unique_ptr<Platform> linux_platform(std::string bus_address, fs::path power_root) {
  return std::make_unique<LinuxPlatform>(std::move(bus_address), std::move(power_root));
}

}  // namespace platform

struct KeepAwake::Shared {
  std::unique_ptr<platform::Platform> platform;
  std::chrono::milliseconds interval;
  std::mutex mutex;  // the guard
  std::optional<platform::Assertion> assertion;
  bool wanted = false;
  Power power = Power::Unknown;
  bool thread_tried = false;
  bool thread_running = false;
  bool ending = false;
  std::condition_variable cv;
};

KeepAwake::KeepAwake(std::unique_ptr<platform::Platform> p, std::chrono::milliseconds interval)
    : shared_(std::make_shared<Shared>()) {
  shared_->platform = std::move(p);
  shared_->interval = interval;
}

KeepAwake::~KeepAwake() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->ending = true;
  }
  shared_->cv.notify_all();
}

void KeepAwake::apply_locked() {
  auto& s = *shared_;
  if (s.wanted) {
    s.power = s.platform->power_source();
    if (s.power == Power::Ac) {
      if (s.assertion) return;
      auto taken = s.platform->take("VELORA remote control");
      if (taken) {
        s.assertion = *taken;
        trace::note("remote", "запрет сна: удержание взято");
      } else {
        trace::note("remote", fmt::format("запрет сна не взялся: {}", taken.error()));
      }
      return;
    }
  }
  if (s.assertion) {
    auto held = *s.assertion;
    s.assertion.reset();
    s.platform->release(held);
    trace::note("remote", fmt::format("запрет сна: удержание снято — {}",
                                      s.wanted ? "питание не от сети" : "больше не нужно"));
  }
}

bool KeepAwake::thread_started() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->thread_running;
}

KeepAwakeStatus KeepAwake::remote_keep_awake(std::optional<bool> wanted) {
  std::lock_guard lock(shared_->mutex);
  auto& s = *shared_;
  if (wanted) s.wanted = *wanted;
  apply_locked();
  if (s.wanted && !s.thread_tried) {
    s.thread_tried = true;
    try {
      // The thread holds only the shared record, so it may outlive this object (it never ends in
      // the program; a test's object going away stops it).
      std::thread([shared = shared_, self = this] {
        trace::set_thread_label("keep-awake");
        std::unique_lock lock(shared->mutex);
        for (;;) {
          if (shared->cv.wait_for(lock, shared->interval, [&] { return shared->ending; })) return;
          self->apply_locked();
        }
      }).detach();
      s.thread_running = true;
    } catch (const std::system_error& e) {
      trace::note("remote", fmt::format("поток запрета сна не запустился: {}", e.what()));
    }
  }
  return KeepAwakeStatus{s.wanted, s.assertion.has_value(), s.power};
}

KeepAwake& process_keep_awake() {
  static KeepAwake* k = new KeepAwake(platform::linux_platform());
  return *k;
}

void register_commands(ipc::Router& router) {
  router.handle("remote_keep_awake", [](const ipc::Call& call) -> ipc::Result {
    std::optional<bool> wanted;
    if (call.args["wanted"].is_boolean()) wanted = call.args["wanted"].get<bool>();
    return to_json(process_keep_awake().remote_keep_awake(wanted));
  });
}

}  // namespace velora_lib::keep_awake
