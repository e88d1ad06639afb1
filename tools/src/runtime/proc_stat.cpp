#include "runtime/proc_stat.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace velora_tools::proc {

void each_process(const std::function<void(const ProcStat&)>& each) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  char path[sizeof(dirent::d_name) + 8];
  char line[1024];
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    pid_t id = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (error != std::errc() || end != name.data() + name.size() || id <= 0) continue;
    std::snprintf(path, sizeof path, "%s/stat", e->d_name);
    const int fd = ::openat(::dirfd(dir), path, O_RDONLY | O_CLOEXEC);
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
    stat.pid = id;
    int field = 3;
    for (const char* p = at + 1; field <= 24 && *p;) {
      while (*p == ' ') ++p;
      if (!*p) break;
      const char* word = p;
      while (*p && *p != ' ') ++p;
      if (field == 3) stat.state = *word;
      else if (field == 4) std::from_chars(word, p, stat.parent);
      else if (field == 5) std::from_chars(word, p, stat.group);
      else if (field == 24) std::from_chars(word, p, stat.resident_pages);
      ++field;
    }
    if (field < 5) continue;  // not even the state and the parent
    each(stat);
  }
  ::closedir(dir);
}

}  // namespace velora_tools::proc
