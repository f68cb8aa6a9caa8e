#include "agent/log_rotation.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>


namespace vintrel {

void rotate_before_append(const std::filesystem::path& path, std::uint64_t incoming, std::uint64_t limit) {
  // A stat per append: the project log gets one append per message, and the
  // size must be known before each.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) + incoming > limit) {
    const std::string previous = path.string() + ".1";
    // A failed rename leaves the log growing rather than losing the message.
    std::rename(path.c_str(), previous.c_str());
  }
}

}  // namespace vintrel
