// The limit on open files (descriptors; posix/open_file_limit.cpp, and
// win/open_file_limit.cpp where no such limit exists). Start-up raises the soft limit to
// the hard one so that many connections fit; the programs that Vintrel starts
// get the limit it was started with, since some of them (select() loops,
// close-every-descriptor loops) misbehave with a very large one.
#pragma once
#include <cstdint>

namespace vintrel {

// Raises the soft limit on open files as far as the hard limit (and the
// system's own ceiling) allow, and remembers the soft limit found for
// children. Gives the soft limit now in force.
std::uint64_t raise_open_file_limit();

// The soft limit on open files now in force.
std::uint64_t open_file_limit();

// While alive, the soft limit is the one this process was started with, so a
// child started meanwhile inherits that one. Nothing happens when the limit
// was never raised.
class StartLimitForChildren {
 public:
  StartLimitForChildren();
  ~StartLimitForChildren();
  StartLimitForChildren(const StartLimitForChildren&) = delete;
  StartLimitForChildren& operator=(const StartLimitForChildren&) = delete;

 private:
  bool lowered_ = false;
};

}  // namespace vintrel
