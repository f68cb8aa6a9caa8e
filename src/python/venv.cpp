#include "python/venv.hpp"
#include "python/python_environment.hpp"

#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/platform.hpp"
#include "process/child_process.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace vintrel {

namespace {
// Joins path components the way the platform writes them: one separator
// between components, none added after a component that already ends with one
// (or, on Windows, with a drive colon).
std::string join_path(std::string base, std::initializer_list<const char*> parts, bool windows) {
  const char sep = windows ? '\\' : '/';
  for (const char* part : parts) {
    if (!base.empty()) {
      const char last = base.back();
      const bool ends_with_sep = last == '/' || (windows && (last == '\\' || last == ':'));
      if (!ends_with_sep) base.push_back(sep);
    }
    base += part;
  }
  return base;
}
}  // namespace

std::string get_venv_python_executable(const std::string& project_path, bool windows) {
  return windows ? join_path(project_path, {".venv", "Scripts", "python.exe"}, true)
                 : join_path(project_path, {".venv", "bin", "python"}, false);
}

std::string get_venv_pythonw_executable(const std::string& project_path, bool windows) {
  return windows ? join_path(project_path, {".venv", "Scripts", "pythonw.exe"}, true)
                 : join_path(project_path, {".venv", "bin", "python"}, false);
}

std::string get_venv_pip_executable(const std::string& project_path, bool windows) {
  return windows ? join_path(project_path, {".venv", "Scripts", "pip.exe"}, true)
                 : join_path(project_path, {".venv", "bin", "pip"}, false);
}

net::awaitable<bool> create_virtualenv(std::string project_path, LogFn logger_func, std::string system_python) {
  const std::string venv_dir = join_path(project_path, {".venv"}, IS_WINDOWS);

  std::error_code ec;
  if (fs::exists(path_from_utf8(venv_dir), ec)) {
    co_await logger_func("Using existing venv at " + venv_dir);
    co_return true;
  }

  co_await logger_func("Creating virtual environment at " + venv_dir + " using " + system_python + "...");

  // The outcome is only decided inside the try; messages are sent after it,
  // because a coroutine cannot wait inside a catch block.
  std::string start_failure;
  ProcessResult result;
  // Built before the co_await: GCC 12 cannot keep a braced list of string
  // literals alive across a suspension point.
  std::vector<std::string> argv{system_python, std::string("-m"), std::string("venv"), venv_dir};
  try {
    // Named first: GCC 12 destroys an aggregate temporary inside a co_await twice.
    ProcessOptions tool_options = tool_process_options();
    result = co_await run_and_collect(std::move(argv), std::move(tool_options));
  } catch (const ProcessStartError& e) {
    start_failure = "[Errno " + std::to_string(e.code().value()) + "] " + std::strerror(e.code().value()) + ": '" +
                    system_python + "'";
  } catch (const std::exception& e) {
    start_failure = e.what();
  }
  if (!start_failure.empty()) {
    co_await logger_func("ERROR creating venv: " + start_failure);
    co_return false;
  }

  if (result.exit_code == 0) {
    co_await logger_func("✅ Virtual environment created successfully.");
    co_return true;
  }
  co_await logger_func("❌ Failed to create venv: " + utf8_drop_invalid(result.err));
  co_return false;
}

}  // namespace vintrel
