#pragma once
// The process's open file descriptors against its limit. WebKit ends the whole process when it
// cannot get the descriptors a new web view and its web process need, so a view is only made while
// enough of them are left.

#include <sys/resource.h>

#include <optional>

namespace velora_base::descriptors {

// What a new child view may take (its web process's channels and the view's own, about five) with
// room left for everything else the program opens meanwhile (files, pipes, sockets).
inline constexpr long kForChildView = 32;

struct Limits {
  rlim_t soft = 0;
  rlim_t hard = 0;
};

// Raises the soft limit on open descriptors to the hard one, as far as the system lets it; the
// limits in force afterwards (both zero when they cannot be read).
Limits raise_soft_limit();

// How many more descriptors the process may open now under its soft limit; nothing when the count
// cannot be made for a reason other than the limit itself.
std::optional<long> spare();

// A child view may be made now.
bool enough_for_child_view();

}  // namespace velora_base::descriptors
