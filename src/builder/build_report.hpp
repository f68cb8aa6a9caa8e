// What a build reports beyond PyInstaller's own output: the lines of a failed
// pip run worth showing, and the modules PyInstaller could not find that the
// project's own files import at their top level (an executable without them
// stops with ModuleNotFoundError). Kept pure apart from the project walk, so
// they can be tested on texts.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel {

// The lines of a failed pip run to show: the non-blank lines of its error
// output (its standard output when that is empty), trimmed, at most
// `max_lines` of them (the last ones, after a line saying how many were left
// out).
std::vector<std::string> pip_failure_lines(std::string_view err, std::string_view out, std::size_t max_lines = 20);

// Module names of the project's own Python files, each with the file's path
// relative to the project folder: "helper" -> "helper.py", "pkg" ->
// "pkg/__init__.py", "pkg.mod" -> "pkg/mod.py". The environment, the build's
// folders, caches and hidden folders are not looked at.
std::map<std::string, std::string> project_modules(const std::filesystem::path& project_path);

struct MissingModule {
  std::string module;     // the module PyInstaller could not find
  std::string imported_by;  // the project file that imports it, relative to the project
};

// Reads PyInstaller's warnings file (warn-{name}.txt) and gives the missing
// modules that a project file imports unconditionally at its top level, in
// the file's order. An importer is a project file when it is a script path
// (the main script is named by its path) or a module of `modules`.
std::vector<MissingModule> missing_project_modules(std::string_view warn_text,
                                                   const std::map<std::string, std::string>& modules);

}  // namespace vintrel
