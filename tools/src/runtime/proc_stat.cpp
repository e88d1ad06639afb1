#include "runtime/proc_stat.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velora_tools::proc {

void each_process(const std::function<void(const ProcStat&)>& each) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  char path[sizeof(dirent::d_name) + 16];
  char line[1024];
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long id = std::strtol(e->d_name, &end, 10);
    if (id <= 0 || !end || *end != '\0') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, line, sizeof line - 1);
    ::close(fd);
    if (n <= 0) continue;
    line[n] = 0;
    // "pid (comm) state ppid pgrp …": the command name may hold blanks and parentheses, so the
    // fields are counted from its closing one. Field 3 is the state, 4 the parent, 5 the group,
    // 24 the resident pages.
    const char* at = std::strrchr(line, ')');
    if (!at) continue;
    ProcStat stat;
    stat.pid = static_cast<pid_t>(id);
    int field = 3;
    for (const char* p = at + 1; field <= 24 && *p;) {
      while (*p == ' ') ++p;
      if (!*p) break;
      if (field == 3) stat.state = *p;
      else if (field == 4) stat.parent = static_cast<pid_t>(std::strtol(p, nullptr, 10));
      else if (field == 5) stat.group = static_cast<pid_t>(std::strtol(p, nullptr, 10));
      else if (field == 24) stat.resident_pages = std::strtoull(p, nullptr, 10);
      while (*p && *p != ' ') ++p;
      ++field;
    }
    if (field < 5) continue;  // not even the state and the parent
    each(stat);
  }
  ::closedir(dir);
}

}  // namespace velora_tools::proc
