// Virtual environments of projects: where an environment's tools lie, and the
// creation of an environment with the system interpreter.
#pragma once
#include <string>

#include "base/vocabulary.hpp"

#include "base/platform.hpp"

namespace vintrel {

// Paths inside {project_path}/.venv, joined with the platform's separator.
// They only compute text: nothing on disk is looked at.
//   windows: .venv\Scripts\python.exe, pythonw.exe, pip.exe
//   other:   .venv/bin/python, .venv/bin/python (no windowless variant), .venv/bin/pip
std::string get_venv_python_executable(const std::string& project_path, bool windows = IS_WINDOWS);
std::string get_venv_pythonw_executable(const std::string& project_path, bool windows = IS_WINDOWS);
std::string get_venv_pip_executable(const std::string& project_path, bool windows = IS_WINDOWS);

// Makes {project_path}/.venv with `system_python -m venv`, unless something of
// that name exists already. Reports every outcome through `logger_func` and
// gives true when the environment was there or has been made; it never throws
// for a failure of the interpreter.
net::awaitable<bool> create_virtualenv(std::string project_path, LogFn logger_func, std::string system_python);

}  // namespace vintrel
