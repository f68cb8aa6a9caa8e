// Static files of the page below "/static".
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel {

// Maps the raw request path after "/static/" (still percent-encoded, without
// the query) to a file below `static_dir`. Gives nullopt for a malformed
// escape, a backslash or NUL byte, or a path whose "." and ".." components,
// resolved on whole components, would leave the folder. The file itself is
// not looked at.
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& static_dir,
                                                         std::string_view raw_rest);

// Media type by file extension (case-insensitive); "application/octet-stream"
// for unknown ones.
std::string media_type_for(const std::filesystem::path& file);

}  // namespace vintrel
