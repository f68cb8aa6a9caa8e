// Appending to a log file that must not fill the disk: when an append would
// take the file past its size limit, the file is first renamed to
// "{name}.1" (replacing the previous one) and a new file is started.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vintrel {

// Size at which a project log is rotated.
inline constexpr std::uint64_t PROJECT_LOG_LIMIT = 10 * 1024 * 1024;

// Before `incoming` bytes are appended to `path`: when the file is a regular
// file that holds something and the append would take it past `limit`, it is
// renamed to "{path}.1" (replacing the previous one). A failed rename leaves
// the file as it is.
void rotate_before_append(const std::filesystem::path& path, std::uint64_t incoming, std::uint64_t limit);

}  // namespace vintrel
