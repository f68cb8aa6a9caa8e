// Pieces of the fix loop (ProjectManager::fix_project) that read a failed
// run's standard error, kept apart so they can be tested on their own.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace vintrel {

// What identifies an error: the last non-blank line of standard error (for a
// Python traceback, the exception line), else "exit code N".
std::string error_signature(const std::string& error_output, int exit_code);

// Whether standard error holds a Python traceback.
bool shows_traceback(const std::string& error_output);

// Whether a failed run stopped because the program read from its input and
// found it empty (the fix loop's runs get no input): its error is EOFError.
// Such a program needs a person to answer it, not a fix.
bool needs_input(const std::string& error_output, int exit_code);

// The project's files named by the traceback's frames ("File \"...\", line N"),
// relative to the project folder, in order of first mention; files outside
// the project and in its .venv are left out.
std::vector<std::string> files_in_traceback(const std::string& error_output,
                                            const std::filesystem::path& project_path);

// The generation context of a fix: the exit code and the end of standard
// error (the files themselves go along as the generation's sources).
std::string fix_context(int exit_code, const std::string& error_output);

}  // namespace vintrel
