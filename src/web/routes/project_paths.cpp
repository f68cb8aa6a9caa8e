#include "web/routes/project_paths.hpp"

#include <stdexcept>
#include <system_error>

#include "workspace/project_manager.hpp"
#include "files/containment.hpp"
#include "base/platform.hpp"
#include "python/venv.hpp"

namespace fs = std::filesystem;

namespace vintrel {

std::optional<fs::path> project_folder_of(const ProjectManager& manager, const std::string& name) {
  try {
    return manager._get_project_path(json(name));
  } catch (const AccessDenied&) {
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::optional<fs::path> project_folder_by_name(const ProjectManager& manager, const std::string& name) {
  try {
    return manager._project_path_by_name(json(name));
  } catch (const AccessDenied&) {
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::optional<fs::path> file_inside(const fs::path& folder, const std::string& relative) {
  if (relative.find('\0') != std::string::npos) return std::nullopt;
  const fs::path target = folder / path_from_utf8(relative);
  if (!is_path_inside(path_to_utf8(target), path_to_utf8(folder), IS_WINDOWS)) return std::nullopt;
  // The deepest part of the path that exists, resolved with its links, must
  // still lie inside the folder as resolved.
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return target;  // no folder: nothing can be found inside it either
  const fs::path real_target = fs::weakly_canonical(target, ec);
  if (ec || !is_path_inside(path_to_utf8(real_target), path_to_utf8(real_folder), IS_WINDOWS)) return std::nullopt;
  return target;
}

}  // namespace vintrel
