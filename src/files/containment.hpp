// Whether a path stays inside a folder, decided on the text of both paths.
#pragma once
#include <stdexcept>
#include <string>

namespace vintrel {

// The one refusal of a name or path that is not allowed: a client-supplied
// project name that breaks the project-name rule, or a path that leaves (or
// leads through a link out of) the folder it must stay in. Its message is
// "Access denied".
struct AccessDenied : std::runtime_error {
  AccessDenied() : std::runtime_error("Access denied") {}
};

// Containment test: whether `path` lies strictly inside `folder`, decided on
// whole components after both are made absolute and "." / ".." are resolved
// textually (no disk access, no links followed). `windows` makes "\\" a
// separator as well as "/".
bool is_path_inside(const std::string& path, const std::string& folder, bool windows = false);

}  // namespace vintrel
