#include "python/python_environment.hpp"

#include <system_error>

#include "base/platform.hpp"
#include "files/safe_files.hpp"
#include "python/venv.hpp"

namespace vintrel {

std::string program_interpreter(const std::filesystem::path& project_path) {
  return get_venv_python_executable(path_to_utf8(project_path));
}

Environment program_environment(const std::string& interpreter) {
  Environment env = current_environment();
  env["PYTHONUNBUFFERED"] = "1";
  env["PYTHONIOENCODING"] = "utf-8";
  // Marks the program and everything it starts (inherited), so that
  // descendants that escape into a session of their own are still known as
  // a project's at shutdown (see sweep_adopted_children).
  env[PROGRAM_MARK] = "1";
  auto inherited = env.find("PATH");
  env["PATH"] = path_to_utf8(path_from_utf8(interpreter).parent_path()) + path_list_separator(IS_WINDOWS) +
                (inherited == env.end() ? std::string() : inherited->second);
  return env;
}

Environment tool_environment() {
  Environment env = current_environment();
  env["PYTHONUTF8"] = "1";
  return env;
}

ProcessOptions tool_process_options() {
  ProcessOptions options;
  options.env = tool_environment();
  return options;
}

bool exists_at_utf8(const std::string& path) {
  return exists_at(path_from_utf8(path));
}

}  // namespace vintrel
