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

}  // namespace vintrel
