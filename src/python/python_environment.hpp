// The environments in which Vintrel starts Python, one function for each kind
// of start, so that the runner, the fix loop, the installer, the environment
// maker and the builder cannot drift apart.
//
// On Windows Python writes pipes in the ANSI code page unless told otherwise:
// print("✅") then fails with UnicodeEncodeError on code page 1252 and pip's
// accented output arrives garbled.
//  - A project's program gets PYTHONIOENCODING=utf-8 (its standard streams
//    only, so that open() behaves as it will in the built executable).
//  - The tools (venv, pip, PyInstaller) run in UTF-8 mode (PYTHONUTF8=1), so
//    that pip also reads requirements.txt as UTF-8.
#pragma once
#include <filesystem>
#include <string>

#include "process/child_process.hpp"

namespace vintrel {

// The interpreter that runs a project's program: the environment's console
// interpreter (python.exe on Windows, never pythonw.exe, which has no console,
// so Ctrl+Break cannot reach it and a stop can only terminate).
std::string program_interpreter(const std::filesystem::path& project_path);

// Vintrel's own environment for the program: unbuffered output, UTF-8 on its
// standard streams, and the environment's folder first on PATH.
Environment program_environment(const std::string& interpreter);

// Vintrel's own environment in UTF-8 mode, for venv, pip and PyInstaller,
// and process options that carry it.
Environment tool_environment();
ProcessOptions tool_process_options();

// Whether something exists at a path given as UTF-8 text (never through the
// C library's narrow conversion, which garbles names outside the ANSI code
// page on Windows).
bool exists_at_utf8(const std::string& path);

}  // namespace vintrel
