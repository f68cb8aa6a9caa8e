/*
 * Fixes the projects root as an absolute path, so a later working-directory change cannot move it.
 */
#include "agent/core.hpp"

namespace vintrel {

ProjectManager::ProjectManager(std::filesystem::path projects_root, std::string system_python_path)
    : root(std::filesystem::absolute(std::move(projects_root))), system_python(std::move(system_python_path)) {}

ProjectManager::~ProjectManager() = default;

}  // namespace vintrel
