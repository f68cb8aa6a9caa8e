// Checks a save passes before it replaces a project file.
#pragma once
#include <filesystem>
#include <optional>

#include "web/routes.hpp"

namespace vintrel {

// Looks at the file a save would replace (a link there is replaced, not
// followed, so only a regular file counts):
//  - a file whose bytes are not text (invalid UTF-8 or a NUL byte) is never
//    replaced: the editor only ever had a text with those bytes dropped, so
//    the save could only destroy data (422);
//  - with a text "base_version" in the body, a file whose SHA-256 differs was
//    changed on disk since the editor opened it (409).
// Gives the refusal, or nullopt when the save may go on.
std::optional<RouteAnswer> check_overwrite(const std::filesystem::path& target, const json& body);

}  // namespace vintrel
