// Stopping what runs for a project before its folder is removed.
#pragma once
#include <chrono>
#include <string>

#include "base/vocabulary.hpp"

namespace vintrel {

class ProjectManager;

// Stops the project's program (and what that left running), cancels its
// generations waiting for a reply (nothing of them is written) and stops its builds,
// and waits for the builds to end: a running executable or a loaded module
// cannot be deleted on Windows, and a build would go on writing into the
// folder. Gives false when a build has not ended within `wait`.
net::awaitable<bool> stop_project_work(ProjectManager& manager, std::string name,
                                       std::chrono::steady_clock::duration wait = std::chrono::seconds(30));

}  // namespace vintrel
