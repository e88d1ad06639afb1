#pragma once
// Real mail peers for the mail suites, each in its own process group on 127.0.0.1, stopped with
// the object: a private Dovecot (testing/mail_peers/dovecot-start), the aiosmtpd sink
// (smtp_sink.py) and the scripted fault peer (fault_peer.py), both run by Debian's Python.
// Readiness is waited for as a condition (its own listening socket, a port file that appears).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velora_testing/ports.hpp"

namespace velora_testing::mail {

inline std::filesystem::path peers_dir() { return VELORA_MAIL_PEERS; }

inline std::filesystem::path fresh_dir(const std::string& prefix) {
  std::random_device rd;
  auto p = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(p);
  return p;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for a condition, polling; fails the wait (false) only after a generous limit, so a loaded
// machine slows the suite down instead of failing it.
template <typename F>
bool wait_for(F&& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A child process in a process group of its own, killed with its group on destruction.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::filesystem::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      FILE* out = std::fopen(log.c_str(), "a");
      if (out) {
        ::dup2(fileno(out), 1);
        ::dup2(fileno(out), 2);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  pid_t pid() const { return pid_; }
  // An ended child is collected here, and its number forgotten: it may soon be another process's,
  // which stop() would otherwise signal.
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    bool gone = wait_for([&] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; }, std::chrono::seconds(10));
    if (!gone) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Points OpenSSL's default verify paths at the test CA for the life of the object.
class TrustCa {
 public:
  explicit TrustCa(const std::filesystem::path& ca) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }
  ~TrustCa() {
    if (old_.empty()) ::unsetenv("SSL_CERT_FILE"); else ::setenv("SSL_CERT_FILE", old_.c_str(), 1);
  }

 private:
  std::string old_;
};

class Dovecot {
 public:
  Dovecot() : dir_(fresh_dir("velora-dovecot-")) {
    // Suites run side by side: a free port may be taken again before Dovecot binds it, so a start
    // that ends early is tried again on another port.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = free_port();
      process_ = std::make_unique<Process>(
          std::vector<std::string>{(peers_dir() / "dovecot-start").string(), dir_.string(), std::to_string(port_)},
          dir_ / "start.log");
      // Dovecot runs in the started process itself (the script ends in exec).
      if (wait_for([&] { return listens_on(process_->pid(), port_) || !process_->running(); }) && process_->running()) return;
      process_.reset();
    }
    throw std::runtime_error("Dovecot did not start: " + read_file(dir_ / "start.log") + read_file(log()));
  }
  ~Dovecot() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::uint16_t port() const { return port_; }
  std::filesystem::path ca() const { return dir_ / "certs" / "ca.pem"; }
  std::filesystem::path log() const { return dir_ / "dovecot.log"; }
  int logins() const {
    auto text = read_file(log());
    int n = 0;
    for (std::size_t pos = 0; (pos = text.find("imap-login: Info: Login: ", pos)) != std::string::npos; ++pos) ++n;
    return n;
  }
  // Dovecot's log process writes a login's line a moment after the login answered, later still on a
  // busy machine: the count is read once the log holds at least the logins expected (a count above
  // them still shows), so a test never reads a login that happened as one that did not.
  int logins_once_logged(int expected) const {
    wait_for([&] { return logins() >= expected; });
    return logins();
  }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

// A Python peer that binds port 0 and writes its port into a file.
class PythonPeer {
 public:
  PythonPeer(const std::string& script, std::vector<std::string> args) : dir_(fresh_dir("velora-mailpeer-")) {
    auto certs = peers_dir() / "make-certs";
    if (std::system((certs.string() + " " + (dir_ / "certs").string()).c_str()) != 0) {
      throw std::runtime_error("test certificates could not be made");
    }
    std::vector<std::string> argv{"/usr/bin/python3", (peers_dir() / script).string(),
                                  "--cert", (dir_ / "certs" / "server.pem").string(),
                                  "--key", (dir_ / "certs" / "server.key").string(),
                                  "--port-file", (dir_ / "port").string(),
                                  "--record", (dir_ / "record.jsonl").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>(argv, dir_ / "peer.log");
    if (!wait_for([&] { return std::filesystem::exists(dir_ / "port.done") || !process_->running(); }) ||
        !process_->running()) {
      throw std::runtime_error("mail peer did not start: " + read_file(dir_ / "peer.log"));
    }
    port_ = static_cast<std::uint16_t>(std::stoi(read_file(dir_ / "port")));
  }
  ~PythonPeer() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::uint16_t port() const { return port_; }
  std::filesystem::path ca() const { return dir_ / "certs" / "ca.pem"; }
  std::filesystem::path record() const { return dir_ / "record.jsonl"; }
  std::string log() const { return read_file(dir_ / "peer.log"); }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace velora_testing::mail
