// Dependency installation: installs a project's requirements.txt into its
// virtual environment with the environment's own pip. One bulk run first; when
// it fails, one run per requirement line so that one bad line does not keep
// the others out.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/vocabulary.hpp"

#include "base/text.hpp"

namespace vintrel {

// Requirement lines of the one-by-one fallback, in file order, duplicates kept:
// lines that are blank once trimmed are skipped, lines whose very first
// character is "#" are skipped, every other line is taken trimmed (so an
// indented "#" line is a requirement).
std::vector<std::string> fallback_requirements(std::string_view file_text);

// Whether pip failing on `req` is put down to a standard-library module
// (case-sensitive "tkinter" or "sqlite3" anywhere in it).
bool names_standard_library_module(std::string_view req);

// The first line of a failed run's error output: decoded strictly as UTF-8
// (throws std::runtime_error naming `req` when it is not valid UTF-8), cut
// before the first line feed. A carriage return before it stays.
std::string first_error_line(std::string_view stderr_bytes, std::string_view req);

// Reads a text file in the system's text encoding (UTF-8 here), turning CR LF
// and lone CR into LF; throws when it cannot be read or is not valid UTF-8.
std::string read_text_file_strict(const std::filesystem::path& path);

// Reads requirements.txt: UTF-8, or the system's text encoding for a file
// that is not valid UTF-8 (older versions wrote it so on Windows); CR LF and
// lone CR become LF. Throws when it cannot be read or decoded.
std::string read_requirements_text(const std::filesystem::path& path);

// Installs requirements.txt of `project_path` into its environment, reporting
// every step through `logger_func`. Failures it foresees are reported; an
// unstartable pip, an unreadable requirements file and error output that is not
// UTF-8 leave it as exceptions.
net::awaitable<void> install_dependencies(std::filesystem::path project_path, LogFn logger_func);

// The distributions an undo uninstalls: those the requirements text `before`
// names and `after` does not (names normalised: lower case, runs of "-", "_"
// and "." as one "-"), never the environment's own pip, setuptools or wheel.
// (Defined with the restore, workspace/restore_operation.cpp.)
std::vector<std::string> packages_no_longer_required(const std::string& before, const std::string& after);

}  // namespace vintrel
