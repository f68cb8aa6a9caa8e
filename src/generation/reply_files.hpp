// Writing the files of a model's reply into the project: every name checked
// first, then every file staged, then all put in place, so that a reply is
// written whole or not at all.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "base/vocabulary.hpp"

namespace vintrel {

struct ReplyFiles {
  std::vector<std::string> written;   // the reply's names of the files written, in its order
  std::vector<std::string> warnings;  // "⚠️ Skipped ..." for each file passed over
};

// Writes the reply's "files" object (name -> content) into `project_path`,
// which must lie inside `root`. Names that leave the project in their text
// (absolute, climbing out with "..", empty) are passed over without a word;
// passed over with a warning each: names that lead out through a link, names
// holding control characters, names Windows cannot hold,
// Vintrel's own records and the environment (.venv), judged by where the
// file would really land, so a link inside the project cannot reach them,
// and files without content. The rest is staged as temporary files beside
// their targets and then renamed into place; when staging fails (a full
// disk, a file standing where a folder must be) every staged file is
// removed and the error is thrown: nothing of the reply is written.
// Throws std::runtime_error when `files` is not an object.
ReplyFiles write_reply_files(const std::filesystem::path& root, const std::filesystem::path& project_path,
                             const json& files);

}  // namespace vintrel
