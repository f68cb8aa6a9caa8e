// What the fix loop reads from a failed run: its signature, whether it
// asks for input, the files a traceback names, the context for the model.
#include "generation/fix_checks.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <cmath>
#include <filesystem>
#include <regex>
#include <set>
#include <system_error>
#include "base/platform.hpp"
#include "files/containment.hpp"
#include "files/safe_files.hpp"
#include "python/installer.hpp"
#include "process/child_process.hpp"
#include "python/python_environment.hpp"
#include "base/text.hpp"
#include "python/venv.hpp"

namespace fs = std::filesystem;

namespace vintrel {

namespace {
// How much of the end of standard error goes to the model.
constexpr std::size_t ERROR_TAIL_BYTES = 4000;
}  // namespace

std::string error_signature(const std::string& error_output, int exit_code) {
  const auto lines = split_lines(error_output);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = strip_unicode_space(*it);
    if (!line.empty()) return line;
  }
  return "exit code " + std::to_string(exit_code);
}

bool shows_traceback(const std::string& error_output) {
  return error_output.find("Traceback (most recent call last):") != std::string::npos;
}

bool needs_input(const std::string& error_output, int exit_code) {
  return exit_code != 0 && shows_traceback(error_output) && error_signature(error_output, exit_code).starts_with("EOFError");
}

std::vector<std::string> files_in_traceback(const std::string& error_output, const fs::path& project_path) {
  static const std::regex frame(R"re(File "([^"]+)", line \d+)re");
  std::vector<std::string> files;
  for (std::sregex_iterator it(error_output.begin(), error_output.end(), frame), end; it != end; ++it) {
    const fs::path file = path_from_utf8((*it)[1].str()).lexically_normal();
    if (!is_path_inside(path_to_utf8(file), path_to_utf8(project_path), IS_WINDOWS)) continue;
    const std::string rel = file.lexically_relative(project_path).generic_string();
    if (rel.rfind(".venv/", 0) == 0) continue;  // the environment's own modules are not the project's to fix
    if (std::find(files.begin(), files.end(), rel) == files.end()) files.push_back(rel);
  }
  return files;
}

std::string fix_context(int exit_code, const std::string& error_output) {
  std::string tail = error_output.size() > ERROR_TAIL_BYTES
                         ? error_output.substr(error_output.size() - ERROR_TAIL_BYTES)
                         : error_output;
  // Do not start inside a UTF-8 sequence.
  while (!tail.empty() && (static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) tail.erase(0, 1);
  return "The program main.py ended with exit code " + std::to_string(exit_code) +
         ".\n=== END OF ITS STANDARD ERROR ===\n" + tail;
}

}  // namespace vintrel
