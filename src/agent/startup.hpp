// Start-up helpers: the port, the system Python interpreter.
#pragma once
#include <functional>
#include <optional>
#include <string>

namespace vintrel {

// A TCP port that was free at the moment of asking (bound on the any-address
// with port 0, read back, closed; not held afterwards).
int get_free_port();

// Reads a PORT setting: an optional sign and decimal digits, blanks around
// allowed. Gives nullopt for anything else and for numbers outside 0..65535.
std::optional<int> parse_port(const std::string& text);

// Looks up "python3" then "python" in each folder of `path_env` (on Windows
// also with each extension of `pathext` and, when neither is found, "py").
// `is_executable` tells whether a candidate file exists and may be run.
// Gives the first path found, or nullopt.
std::optional<std::string> find_python_on_path(const std::string& path_env, bool windows, const std::string& pathext,
                                               const std::function<bool(const std::string&)>& is_executable);

// The system interpreter from this process's PATH; throws std::runtime_error
// "System Python not found on PATH. Required to create virtual environments."
std::string detect_system_python();

}  // namespace vintrel
