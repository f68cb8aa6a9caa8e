// Turning names and paths from requests into places inside a project folder.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace vintrel {

class ProjectManager;

// The project folder for a name from a request path; nullopt when the name
// breaks the project-name rule (or holds a NUL byte, which no folder name can).
// Also nullopt when what is at the project's place leads out of the projects
// root (see ProjectManager::_get_project_path).
std::optional<std::filesystem::path> project_folder_of(const ProjectManager& manager, const std::string& name);
// The name rule alone, without looking at the disk.
std::optional<std::filesystem::path> project_folder_by_name(const ProjectManager& manager, const std::string& name);

// The file `relative` names inside `folder`, or nullopt when it would lie
// outside: by its text ("..", an absolute path), or, for what already exists
// on the way, through a link that leads out.
std::optional<std::filesystem::path> file_inside(const std::filesystem::path& folder, const std::string& relative);

}  // namespace vintrel
