#pragma once
// Runs LibreOffice headless once with a Basic macro written into a fresh profile (formula
// recalculation on load switched on, or left as installed: what a user who never changed it sees),
// so one start of the office program can convert several fixtures. A lock file keeps concurrent
// suites from starting two offices at once.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sheets_test {

inline std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `basic` (the body of Sub Main) in a fresh profile under `work`. Returns "" on success or a
// description of the failure. The macro must write the file `done_marker` as its last step.
// Starts soffice with the arguments and waits for it (killing its group on time-out).
inline std::string run_soffice(const std::filesystem::path& profile, const std::vector<std::string>& extra,
                               int timeout_seconds) {
  const std::string profile_url = "-env:UserInstallation=file://" + profile.string();
  std::vector<std::string> argv_text = {"soffice", "--headless", "--invisible", "--norestore", "--nologo",
                                        "--nodefault", profile_url};
  argv_text.insert(argv_text.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The macros' exports are compared with what an English office writes: on a Russian desktop
  // the office would show a true cell as ИСТИНА and a half as 0,5.
  std::vector<std::string> env_text = {"LC_ALL=C.UTF-8"};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 7) != "LC_ALL=") env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execvpe("soffice", argv.data(), env.data());
    ::_exit(127);
  }
  if (pid < 0) return "fork failed";
  std::string failure;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      failure = "soffice timed out";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(-pid, SIGKILL);  // nothing of its process group may outlive the run
  return failure;
}

enum class OnLoad { recalculate, as_installed };

inline std::string run_office_macro(const std::filesystem::path& work, const std::string& basic,
                                    const std::filesystem::path& done_marker, int timeout_seconds = 180,
                                    OnLoad on_load = OnLoad::recalculate) {
  namespace fs = std::filesystem;
  const fs::path profile = work / "lo-profile";
  // One office at a time across suites.
  const int lock_fd = ::open("/tmp/velora-libreoffice.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd >= 0) ::flock(lock_fd, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{lock_fd};
  // The first start fills a new profile with its presets (the Basic library among them), so the
  // profile is made first and our macro written into it afterwards.
  if (auto f = run_soffice(profile, {"--terminate_after_init"}, 120); !f.empty()) return "profile: " + f;
  {
    const fs::path registry = profile / "user" / "registrymodifications.xcu";
    std::string text = read_text(registry);
    const auto end = text.rfind("</oor:items>");
    if (end == std::string::npos) return "profile: no registry";
    const std::string recalculate =
        "<item oor:path=\"/org.openoffice.Office.Calc/Formula/Load\"><prop oor:name=\"OOXMLRecalcMode\" "
        "oor:op=\"fuse\"><value>0</value></prop></item>\n"
        "<item oor:path=\"/org.openoffice.Office.Calc/Formula/Load\"><prop oor:name=\"ODFRecalcMode\" "
        "oor:op=\"fuse\"><value>0</value></prop></item>\n";
    text.insert(end, (on_load == OnLoad::recalculate ? recalculate : std::string()) +
                         "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\"><prop "
                         "oor:name=\"MacroSecurityLevel\" oor:op=\"fuse\"><value>0</value></prop></item>\n");
    write_text(registry, text);
  }
  const fs::path basic_dir = profile / "user" / "basic";
  write_text(basic_dir / "script.xlc",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE library:libraries PUBLIC "
             "\"-//OpenOffice.org//DTD OfficeDocument 1.0//EN\" \"libraries.dtd\">\n"
             "<library:libraries xmlns:library=\"http://openoffice.org/2000/library\" "
             "xmlns:xlink=\"http://www.w3.org/1999/xlink\">\n"
             " <library:library library:name=\"Standard\" xlink:href=\"$(USER)/basic/Standard/script.xlb/\" "
             "xlink:type=\"simple\" library:link=\"false\"/>\n</library:libraries>\n");
  write_text(basic_dir / "dialog.xlc",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE library:libraries PUBLIC "
             "\"-//OpenOffice.org//DTD OfficeDocument 1.0//EN\" \"libraries.dtd\">\n"
             "<library:libraries xmlns:library=\"http://openoffice.org/2000/library\" "
             "xmlns:xlink=\"http://www.w3.org/1999/xlink\">\n"
             " <library:library library:name=\"Standard\" xlink:href=\"$(USER)/basic/Standard/dialog.xlb/\" "
             "xlink:type=\"simple\" library:link=\"false\"/>\n</library:libraries>\n");
  write_text(basic_dir / "Standard" / "script.xlb",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE library:library PUBLIC "
             "\"-//OpenOffice.org//DTD OfficeDocument 1.0//EN\" \"library.dtd\">\n"
             "<library:library xmlns:library=\"http://openoffice.org/2000/library\" library:name=\"Standard\" "
             "library:readonly=\"false\" library:passwordprotected=\"false\">\n"
             " <library:element library:name=\"Module1\"/>\n</library:library>\n");
  write_text(basic_dir / "Standard" / "dialog.xlb",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE library:library PUBLIC "
             "\"-//OpenOffice.org//DTD OfficeDocument 1.0//EN\" \"library.dtd\">\n"
             "<library:library xmlns:library=\"http://openoffice.org/2000/library\" library:name=\"Standard\" "
             "library:readonly=\"false\" library:passwordprotected=\"false\"/>\n");
  const std::string module =
      "Sub Main\n" + basic +
      "\nEnd Sub\n"
      "Sub SaveAs(doc, path As String, filter As String)\n"
      "  Dim a(0) As New com.sun.star.beans.PropertyValue\n"
      "  a(0).Name = \"FilterName\" : a(0).Value = filter\n"
      "  doc.storeToURL(ConvertToURL(path), a())\n"
      "End Sub\n"
      "Sub SaveWithPassword(doc, path As String, filter As String, pw As String)\n"
      "  Dim a(1) As New com.sun.star.beans.PropertyValue\n"
      "  a(0).Name = \"FilterName\" : a(0).Value = filter\n"
      "  a(1).Name = \"Password\" : a(1).Value = pw\n"
      "  doc.storeToURL(ConvertToURL(path), a())\n"
      "End Sub\n"
      "Sub Marker(path As String, text As String)\n"
      "  n = FreeFile\n"
      "  Open path For Output As #n\n"
      "  Print #n, text\n"
      "  Close #n\n"
      "End Sub\n";
  write_text(basic_dir / "Standard" / "Module1.xba",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE script:module PUBLIC "
             "\"-//OpenOffice.org//DTD OfficeDocument 1.0//EN\" \"module.dtd\">\n"
             "<script:module xmlns:script=\"http://openoffice.org/2000/script\" script:name=\"Module1\" "
             "script:language=\"StarBasic\">" +
                 xml_escape(module) + "</script:module>\n");

  std::string failure = run_soffice(profile, {"macro:///Standard.Module1.Main"}, timeout_seconds);
  if (failure.empty()) {
    if (!fs::exists(done_marker)) return "the macro did not finish";
    std::string marker = read_text(done_marker);
    if (marker.rfind("ok", 0) != 0) return "the macro failed: " + marker;
  }
  return failure;
}

}  // namespace sheets_test
