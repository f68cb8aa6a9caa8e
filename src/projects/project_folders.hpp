// ProjectFolders: the projects root and the way a project's name becomes its
// folder. Every surface that touches a project resolves the name here first.
#pragma once
#include <filesystem>

#include "base/vocabulary.hpp"

namespace vintrel {

class ProjectFolders {
 public:
  explicit ProjectFolders(std::filesystem::path projects_root);

  // The projects root, absolute.
  const std::filesystem::path& root() const { return root_; }
  // The projects root with its links resolved (resolved on first use; the
  // root is fixed for the program's life): every write inside a project is
  // checked against it.
  const std::filesystem::path& real_root() const;

  // The project folder of a name: throws AccessDenied when the name breaks
  // the project-name rule, or when what is at its place leads out of the
  // projects root (a link out, a dangling link). A name with nothing there
  // yet (a new project) passes.
  std::filesystem::path of(const json& name) const;
  // The name rule alone, no look at the disk (delete works through the open
  // root and never follows the link it removes).
  std::filesystem::path by_name(const json& name) const;

 private:
  std::filesystem::path root_;
  mutable std::filesystem::path real_root_;
};

}  // namespace vintrel
