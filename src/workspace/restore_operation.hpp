// Restoring a project to an entry of its history.
#pragma once
#include <string>

#include "base/vocabulary.hpp"
#include "projects/project_folders.hpp"
#include "projects/record_writer.hpp"

namespace vintrel {

// Puts a project's files back as they were at history entry `id` and brings
// the environment in line when requirements.txt changed (packages only the
// old requirements named are uninstalled, the rest installed). Gives the new
// entry's id through `new_entry` when given. Throws HistoryEntryNotFound for
// a missing project or entry.
net::awaitable<void> restore_project(const ProjectFolders& folders, RecordWriter& records,
                                     const std::string& system_python, json project_name, std::string id,
                                     LogFn log_callback, std::string* new_entry = nullptr);

}  // namespace vintrel
