/*
 * Raises the soft limit on open files and lowers it again for as long as a StartLimitForChildren
 * lives. Both rely on the two process-wide values below, which raise_open_file_limit sets, so a
 * guard made before that call changes nothing.
 */
#include "base/open_file_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>

namespace vintrel {
namespace {
// The soft limit this process was started with and the raised one; equal
// until raise_open_file_limit() has run.
rlim_t start_soft = 0;
rlim_t raised_soft = 0;

// Linux refuses limits above fs.nr_open, which an "unlimited" hard limit is.
rlim_t system_ceiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  if (in >> value && value > 0) return static_cast<rlim_t>(value);
  return RLIM_INFINITY;
}
}  // namespace

std::uint64_t open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

std::uint64_t raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return open_file_limit();
  // Only the first call records the starting limit; a later one would find the raised value.
  if (raised_soft == 0) start_soft = lim.rlim_cur;
  if (lim.rlim_cur != lim.rlim_max) {
    // The hard limit is tried first; if the system refuses it, the value capped by fs.nr_open
    // follows.
    for (rlim_t target : {lim.rlim_max, std::min(lim.rlim_max, system_ceiling())}) {
      if (target <= lim.rlim_cur) continue;
      rlimit want{target, lim.rlim_max};
      if (::setrlimit(RLIMIT_NOFILE, &want) == 0) break;
    }
  }
  // Read back, so it holds what is really in force even when both attempts failed.
  raised_soft = static_cast<rlim_t>(open_file_limit());
  return open_file_limit();
}

StartLimitForChildren::StartLimitForChildren() {
  if (raised_soft == 0 || raised_soft == start_soft) return;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlimit want{start_soft, lim.rlim_max};
  lowered_ = ::setrlimit(RLIMIT_NOFILE, &want) == 0;
}

// Restores the raised limit only if the constructor really lowered it.
StartLimitForChildren::~StartLimitForChildren() {
  if (!lowered_) return;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlimit want{raised_soft, lim.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &want);
}

}  // namespace vintrel
