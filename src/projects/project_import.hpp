// Bringing in the user's own code: a zip archive (from a zip file, or packed
// by the page from a chosen folder) unpacked into a new folder of its own,
// which then becomes a project in one rename.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "projects/zip_reader.hpp"

namespace vintrel {

// The folder beside the projects root where an import is unpacked before it
// becomes a project. Only an import in progress has anything there, so
// start-up empties it: what is left is what a killed program left.
inline constexpr std::string_view IMPORT_STAGING_FOLDER = "import-staging";

struct ImportedFiles {
  std::vector<std::string> files;         // written, "/"-separated, sorted
  std::vector<std::string> skipped;       // left out (environments, caches, records), sorted
  std::vector<std::string> python_files;  // of `files`, those ending in .py
  bool has_main = false;                  // main.py at the top
  std::string dropped_folder;             // the one top folder every entry was in, left out of the names
};

// Whether an archive member (its "/"-separated name, after the top folder is
// dropped) stays out of a project: the environment (.venv), Git data (.git),
// Python caches (__pycache__, *.pyc), the archivers' own leftovers (__MACOSX,
// .DS_Store) and another project's records at the top (vintrel.json, its
// logs, chat and prompt logs, context.txt), which would give the new project
// another's cost account.
bool is_left_out_of_import(std::string_view name);

// Checks the whole archive first (see zip_reader.hpp), then makes the folder
// `target` (which must not exist; its parent must) and unpacks the archive
// into it. Throws ZipError for a refused archive and std::system_error or
// std::runtime_error when a file cannot be written; on any failure `target`
// is removed again, so nothing half made is left. When every entry lies in
// one folder (a folder zipped whole), that folder's content is the project.
// Slow work (unpacking, writing): call it away from the event loop.
ImportedFiles unpack_archive_into(std::string_view archive, const std::filesystem::path& target,
                                  const ZipLimits& limits = {});

// The main.py that starts another file of the project, so that Run (which
// always starts main.py) runs it: `target` is "/"-separated, relative to the
// project folder.
std::string launcher_main_py(const std::string& target);

}  // namespace vintrel
