#include "files/log_rotation.hpp"

#include <system_error>

namespace fs = std::filesystem;

namespace vintrel {

void rotate_before_append(const fs::path& path, std::uint64_t incoming, std::uint64_t limit) {
  // A look at the file per append: the project log gets one append per
  // message, and the size must be known before each. A link is never moved.
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size == 0 || size + incoming <= limit) return;
  fs::path previous = path;
  previous += ".1";
  // A failed rename leaves the log growing rather than losing the message.
  fs::rename(path, previous, ec);
}

}  // namespace vintrel
