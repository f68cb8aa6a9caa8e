// ProjectBuilds: building a project's one-file executable with PyInstaller,
// run by the interpreter of the project's environment in the project folder,
// and the builds under way, so that a delete of the project can stop them.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/vocabulary.hpp"
#include "projects/project_folders.hpp"
#include "projects/record_writer.hpp"

namespace vintrel {

struct BuildWork;  // one build under way (builder/build_operation.cpp)

class ProjectBuilds {
 public:
  ProjectBuilds(const ProjectFolders& folders, RecordWriter& records) : folders_(folders), records_(records) {}
  ProjectBuilds(const ProjectBuilds&) = delete;
  ProjectBuilds& operator=(const ProjectBuilds&) = delete;

  // Installs PyInstaller and the project's requirements into its
  // environment, then builds dist/{name} from main.py.
  net::awaitable<void> build(json project_name, LogFn log_callback);
  // Stops the project's builds (the tool running now, and no further tool
  // starts) and waits for them to leave; false when one has not within `wait`.
  net::awaitable<bool> stop(std::string name, std::chrono::steady_clock::duration wait);

 private:
  const ProjectFolders& folders_;
  RecordWriter& records_;
  std::map<std::string, std::vector<std::shared_ptr<BuildWork>>> under_way_;
};

}  // namespace vintrel
