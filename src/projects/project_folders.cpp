#include "projects/project_folders.hpp"

#include <stdexcept>
#include <system_error>

#include "base/platform.hpp"
#include "files/containment.hpp"
#include "files/safe_files.hpp"
#include "projects/project_names.hpp"

namespace fs = std::filesystem;

namespace vintrel {

ProjectFolders::ProjectFolders(fs::path projects_root) : root_(fs::absolute(std::move(projects_root))) {}

const fs::path& ProjectFolders::real_root() const {
  if (real_root_.empty()) real_root_ = real_folder_path(root_);
  return real_root_;
}

fs::path ProjectFolders::by_name(const json& name) const {
  if (!is_valid_project_name(name)) throw AccessDenied();
  const auto& s = name.get_ref<const std::string&>();
  // The operating system cuts a path at its first NUL, which would name
  // another folder; no file operation takes such a name.
  if (s.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
  return root_ / path_from_utf8(s);
}

fs::path ProjectFolders::of(const json& name) const {
  fs::path folder = by_name(name);
  // What is at the project's place, resolved with its links, must lie
  // strictly inside the projects root as resolved, the check a save makes
  // when it opens the folder: a project folder that is a link out (or a
  // dangling one) is refused before history, restore, budgets, runs, builds
  // or generations look at anything in it.
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  if (ec || status.type() == fs::file_type::not_found) return folder;
  const fs::path real = fs::canonical(folder, ec);
  if (ec) throw AccessDenied();
  const fs::path* real_root_path = nullptr;
  try {
    real_root_path = &real_root();
  } catch (const std::exception&) {
    throw AccessDenied();
  }
  if (!is_path_inside(path_to_utf8(real), path_to_utf8(*real_root_path), IS_WINDOWS)) throw AccessDenied();
  return folder;
}

}  // namespace vintrel
