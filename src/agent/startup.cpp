/*
 * Turns text into a port number and finds a Python interpreter. The search takes its environment
 * values and its executable test as arguments, so its result depends on nothing else;
 * detect_system_python supplies the real ones and turns a failed search into an exception.
 */
#include "agent/startup.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "agent/platform.hpp"
#include "agent/utils.hpp"

namespace vintrel {

std::optional<int> parse_port(const std::string& text) {
  size_t b = 0, e = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  bool negative = false;
  if (b < e && (text[b] == '+' || text[b] == '-')) negative = text[b++] == '-';
  if (b == e) return std::nullopt;
  long value = 0;
  for (size_t i = b; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Checking inside the loop keeps value small, so a long run of digits cannot overflow it.
    if (value > 65535) return std::nullopt;
  }
  // The sign is judged last, so -0 still gives 0 while -80 gives no value.
  if (negative && value != 0) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<std::string> find_python_on_path(const std::string& path_env, bool windows, const std::string& pathext,
                                               const std::function<bool(const std::string&)>& is_executable) {
  const char sep = windows ? ';' : ':';
  std::vector<std::string> dirs;
  size_t start = 0;
  // The <= lets an empty last piece through: "a:b:" gives a, b and an empty entry, which lookup
  // tries as the bare name.
  while (start <= path_env.size()) {
    size_t end = path_env.find(sep, start);
    if (end == std::string::npos) end = path_env.size();
    dirs.push_back(path_env.substr(start, end - start));
    start = end + 1;
  }
  // The empty extension comes first, so a name is tried as it stands before a suffix is added.
  std::vector<std::string> exts = {""};
  if (windows) {
    std::string list = pathext.empty() ? ".COM;.EXE;.BAT;.CMD" : pathext;
    size_t s = 0;
    while (s <= list.size()) {
      size_t e = list.find(';', s);
      if (e == std::string::npos) e = list.size();
      if (e > s) exts.push_back(list.substr(s, e - s));
      s = e + 1;
    }
  }
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& dir : dirs) {
      const std::string base = dir.empty() ? name : dir + (windows ? "\\" : "/") + name;
      for (const auto& ext : exts) {
        const std::string candidate = base + ext;
        if (is_executable(candidate)) return candidate;
      }
    }
    return std::nullopt;
  };
  std::vector<std::string> names = {"python3", "python"};
  if (windows) names.push_back("py");
  // Names outrank folders: python3 in the last folder wins over python in the first.
  for (const auto& n : names)
    if (auto found = lookup(n)) return found;
  return std::nullopt;
}

std::string detect_system_python() {
  const std::string path = get_env("PATH").value_or("");
  const std::string pathext = get_env("PATHEXT").value_or("");
  auto found = find_python_on_path(path, IS_WINDOWS, pathext,
                                   [](const std::string& p) { return is_executable_file(path_from_utf8(p)); });
  if (!found) throw std::runtime_error("System Python not found on PATH. Required to create virtual environments.");
  return *found;
}

}  // namespace vintrel
