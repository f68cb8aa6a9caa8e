// Start-up helpers: the port, the system Python interpreter.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel {

// A TCP port that was free at the moment of asking (bound on the any-address
// with port 0, read back, closed; not held afterwards).
int get_free_port();

// Reads a PORT setting: an optional sign and decimal digits, blanks around
// allowed. Gives nullopt for anything else and for numbers outside 0..65535.
std::optional<int> parse_port(const std::string& text);

// Looks up "python3" then "python" in each folder of `path_env` (on Windows
// then "py"). `is_executable` tells whether a candidate file exists and may be
// run. Gives the first path found, or nullopt.
//
// On Windows only the extensions of `pathext` that name programs started
// directly (.EXE, .COM) are tried, never a bare name (pyenv-win keeps
// extensionless scripts beside its shims) nor a batch file (cmd.exe's quoting
// is unsafe for names such as "R&D"). In a folder named Microsoft\WindowsApps,
// where Windows keeps its execution aliases, a candidate counts only when
// `is_python_alias` says it is an alias of an installed Python package: the
// aliases that Windows puts there by default only print "Python was not
// found..." and open the Store.
std::optional<std::string> find_python_on_path(const std::string& path_env, bool windows, const std::string& pathext,
                                               const std::function<bool(const std::string&)>& is_executable,
                                               const std::function<bool(const std::string&)>& is_python_alias = {});

// Whether a PATH folder is the one of Windows' execution aliases.
bool is_execution_alias_folder(std::string_view folder);

// An execution alias as its reparse data ("AppExecLink", tag 0x8000001B)
// holds it: the package, the application and the program it starts.
struct ExecutionAlias {
  std::string package_id;
  std::string app_id;
  std::string target;
};
// Reads a reparse data buffer as returned by FSCTL_GET_REPARSE_POINT; nullopt
// when it is not an execution alias or is malformed.
std::optional<ExecutionAlias> parse_execution_alias(std::string_view reparse_data);
// Whether the alias starts an installed Python (a package of the Python
// Software Foundation), not the installer's redirect to the Store.
bool is_python_package_alias(const ExecutionAlias& alias);

// The system interpreter from this process's PATH; throws std::runtime_error
// "System Python not found on PATH. Required to create virtual environments."
std::string detect_system_python();

}  // namespace vintrel
