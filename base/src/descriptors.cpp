#include "velora_base/descriptors.hpp"

#include <dirent.h>

#include <cerrno>
#include <climits>

namespace velora_base::descriptors {

Limits raise_soft_limit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return {};
  if (now.rlim_cur != now.rlim_max) {
    rlimit raised = now;
    raised.rlim_cur = now.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) now = raised;
  }
  return Limits{now.rlim_cur, now.rlim_max};
}

std::optional<long> spare() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  DIR* dir = ::opendir("/proc/self/fd");
  // The listing takes a descriptor of its own: none left is its own answer.
  if (!dir) return errno == EMFILE || errno == ENFILE ? std::optional<long>(0) : std::nullopt;
  long open = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++open;
  }
  ::closedir(dir);
  --open;  // the listing's own
  const long soft = limit.rlim_cur >= static_cast<rlim_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(limit.rlim_cur);
  return soft > open ? soft - open : 0;
}

bool enough_for_child_view() {
  auto left = spare();
  return !left || *left >= kForChildView;
}

}  // namespace velora_base::descriptors
