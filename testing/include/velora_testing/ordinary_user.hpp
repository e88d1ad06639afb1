#pragma once
// velora-tool as an ordinary user starts it. As root (the suites on these machines) the runner is
// started as "nobody", who may not be able to enter the build folder (a clone in root's home) nor
// write in the test's temporary folder (a TMPDIR of mode 0755 that only its owner may write): that
// user gets a copy of the runner and its modules, laid out as an installed program in a folder of
// the temporary one, and a temporary folder of its own inside the copy. As anyone else the build's
// runner runs as this user, under the test's own TMPDIR. The copy goes with this.

#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <string>
#include <vector>

namespace velora_testing {

class OrdinaryUserTool {
 public:
  explicit OrdinaryUserTool(const std::filesystem::path& binary_dir)
      : exe_(binary_dir / "testing/velora_tool/velora-tool") {
    if (::geteuid() != 0) return;
    namespace fs = std::filesystem;
    at_ = fs::temp_directory_path() / ("velora-runner-" + std::to_string(::getpid()));
    fs::remove_all(at_);
    fs::create_directories(at_ / "modules");
    fs::copy_file(exe_, at_ / "velora-tool");
    for (const auto& module : fs::directory_iterator(binary_dir / "modules")) {
      fs::copy_file(module.path(), at_ / "modules" / module.path().filename());
    }
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec;
    for (const auto& p : {at_, at_ / "modules"}) fs::permissions(p, readable);
    fs::create_directories(at_ / "tmp");
    fs::permissions(at_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
    exe_ = at_ / "velora-tool";
  }
  ~OrdinaryUserTool() {
    std::error_code ec;
    if (!at_.empty()) std::filesystem::remove_all(at_, ec);
    for (const auto& folder : made_) std::filesystem::remove_all(folder, ec);
  }
  OrdinaryUserTool(const OrdinaryUserTool&) = delete;
  OrdinaryUserTool& operator=(const OrdinaryUserTool&) = delete;

  // Whether the runner runs as another user than the test's.
  bool other_user() const { return !at_.empty(); }
  // A folder of that user's own, for what it writes (its home, its results): inside the runner's
  // place, which only the test may write, so no process of either user can take it away; as this
  // user, a folder of the test's temporary one.
  std::filesystem::path own_folder(const std::string& name) const {
    namespace fs = std::filesystem;
    const fs::path folder = other_user() ? at_ / name : fs::temp_directory_path() / ("velora-own-" + std::to_string(::getpid()) + "-" + name);
    fs::create_directories(folder);
    if (!other_user()) made_.push_back(folder);
    if (other_user() && ::chown(folder.c_str(), kUser, kUser) != 0) throw fs::filesystem_error("chown", folder, std::error_code(errno, std::generic_category()));
    return folder;
  }
  // The command that answers one request, with `env` ("NAME=value", after the runner's own TMPDIR,
  // so a TMPDIR there wins) set.
  std::vector<std::string> argv(const std::string& request, const std::vector<std::string>& env = {}) const {
    std::vector<std::string> out;
    if (other_user()) out = {"setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser), "--clear-groups"};
    out.emplace_back("env");
    if (other_user()) out.push_back("TMPDIR=" + (at_ / "tmp").string());
    out.insert(out.end(), env.begin(), env.end());
    out.push_back(exe_.string());
    out.push_back(request);
    return out;
  }

 private:
  static constexpr unsigned kUser = 65534;  // nobody
  std::filesystem::path exe_;
  std::filesystem::path at_;
  mutable std::vector<std::filesystem::path> made_;
};

}  // namespace velora_testing
