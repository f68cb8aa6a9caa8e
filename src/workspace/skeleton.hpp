// Skeleton projects and their starting points.
//
// A starting point is a small working program with its knowledge-base notes,
// kept as resource files under templates/starters/ (a list in starters.json,
// one folder per starting point with its files, notes.txt and, when it needs
// packages, requirements.txt). They are read from the resource directory, or
// from the copies built into the executable, like the page's own assets.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/vocabulary.hpp"
#include "projects/project_folders.hpp"
#include "projects/record_writer.hpp"

namespace vintrel {

// The technical rules every new project's knowledgebase.txt holds.
std::string_view skeleton_knowledge_base();

struct StartingPoint {
  std::string id, title;
  std::vector<std::pair<std::string, std::string>> files;  // "/"-separated path, content
  std::string notes;         // added to the knowledge base
  std::string requirements;  // the project's requirements.txt
};

// The starting points the page offers, the blank one first:
// [{"id", "title", "description"}].
json starting_points();

// A starting point by its id; nullopt when there is none of that id or one of
// its files is missing.
std::optional<StartingPoint> load_starting_point(const std::string& id);

// Makes a new project: its folder, icon, knowledge base, main.py and
// requirements.txt (blank, or from the starting point `starter`: empty or
// "blank" gives the blank skeleton), its environment, and its cost account.
// Names arrive as the JSON value the client sent: a value that is not text
// breaks the project-name rule and is refused with "Access denied". Gives
// false, having said why, when nothing was made.
net::awaitable<bool> create_skeleton_project(const ProjectFolders& folders, RecordWriter& records,
                                             const std::string& system_python, json name, LogFn log_callback,
                                             std::string starter = {});
// Makes the project's environment when it has none and installs its
// requirements (an imported project). Gives false when the project or its
// environment is missing afterwards.
net::awaitable<bool> prepare_environment(const ProjectFolders& folders, const std::string& system_python, json name,
                                         LogFn log_callback);

}  // namespace vintrel
