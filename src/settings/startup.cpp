/*
 * Turns text from the settings and the environment into a port number and the path of a Python
 * interpreter. The interpreter search itself only handles strings; checks that touch the file
 * system come in as callbacks, so the Windows rules can run on any system. detect_system_python
 * supplies the real checks: an executable candidate in the alias folder has its reparse data
 * parsed, and the package name found there decides whether it counts.
 */
#include "settings/startup.hpp"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "base/platform.hpp"

namespace vintrel {

std::optional<int> parse_port(const std::string& text) {
  size_t b = 0, e = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  bool negative = false;
  // One sign at most is consumed: "-0" gives 0, while "--5" and a lone "+" give nullopt.
  if (b < e && (text[b] == '+' || text[b] == '-')) negative = text[b++] == '-';
  if (b == e) return std::nullopt;
  long value = 0;
  for (size_t i = b; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Tested after each digit, so value never passes 655359 and cannot overflow, however long the
    // text is.
    if (value > 65535) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<int>(value);
}

bool is_execution_alias_folder(std::string_view folder) {
  std::string f(folder);
  for (char& c : f) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!f.empty() && f.back() == '\\') f.pop_back();
  // The leading backslash ties the match to a folder boundary: "C:\Microsoft\WindowsApps" fits,
  // "C:\NotMicrosoft\WindowsApps" does not.
  constexpr std::string_view tail = "\\microsoft\\windowsapps";
  return f.ends_with(tail) || f == tail.substr(1);
}

std::optional<ExecutionAlias> parse_execution_alias(std::string_view data) {
  constexpr std::uint32_t APP_EXEC_LINK_TAG = 0x8000001B;
  auto u32 = [&](std::size_t at) {
    // Without the step through unsigned char, bytes from 0x80 up could be sign-extended and spoil
    // the higher bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3])) << 24;
  };
  // Tag (4), data length (2), reserved (2), string count (4), then the
  // strings as UTF-16LE, each ended by a NUL character.
  if (data.size() < 12 || u32(0) != APP_EXEC_LINK_TAG) return std::nullopt;
  const std::size_t length = static_cast<unsigned char>(data[4]) | static_cast<unsigned char>(data[5]) << 8;
  // The length counts from byte 8, so it includes the string count.
  if (8 + length > data.size()) return std::nullopt;
  const std::uint32_t count = u32(8);
  if (count < 3) return std::nullopt;
  std::vector<std::string> strings;
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < 3; ++i) {
    std::string text;
    for (;;) {
      // Both bytes of a unit must lie within the declared length. With length 10 the data ends at
      // 18, which leaves units at 12, 14 and 16: just enough for three empty strings.
      if (at + 1 >= 8 + length) return std::nullopt;
      const unsigned unit = static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1]) << 8;
      at += 2;
      if (unit == 0) break;
      // The names are ASCII in practice; anything else is kept as "?".
      text += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    strings.push_back(std::move(text));
  }
  return ExecutionAlias{strings[0], strings[1], strings[2]};
}

bool is_python_package_alias(const ExecutionAlias& alias) {
  return alias.package_id.starts_with("PythonSoftwareFoundation.Python.");
}

std::optional<std::string> find_python_on_path(const std::string& path_env, bool windows, const std::string& pathext,
                                               const std::function<bool(const std::string&)>& is_executable,
                                               const std::function<bool(const std::string&)>& is_python_alias) {
  const char sep = windows ? ';' : ':';
  std::vector<std::string> dirs;
  size_t start = 0;
  // The "<=" keeps the piece after a final separator: "/a:" gives "/a" and "".
  while (start <= path_env.size()) {
    size_t end = path_env.find(sep, start);
    if (end == std::string::npos) end = path_env.size();
    dirs.push_back(path_env.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> exts = {""};
  if (windows) {
    exts.clear();
    std::string list = pathext.empty() ? ".COM;.EXE" : pathext;
    size_t s = 0;
    while (s <= list.size()) {
      size_t e = list.find(';', s);
      if (e == std::string::npos) e = list.size();
      std::string ext = list.substr(s, e - s);
      const std::string folded = ascii_lower(ext);
      if (folded == ".exe" || folded == ".com") exts.push_back(ext);
      s = e + 1;
    }
    // A list such as ".BAT;.PY" leaves nothing after the filter; without this no candidate would
    // be tried.
    if (exts.empty()) exts = {".EXE"};
  }
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& dir : dirs) {
      const bool aliases = windows && is_execution_alias_folder(dir);
      const std::string base = dir.empty() ? name : dir + (windows ? "\\" : "/") + name;
      for (const auto& ext : exts) {
        const std::string candidate = base + ext;
        if (!is_executable(candidate)) continue;
        // An empty is_python_alias is tested before the call, since calling it would throw; every
        // candidate in such a folder is then passed over.
        if (aliases && !(is_python_alias && is_python_alias(candidate))) continue;
        return candidate;
      }
    }
    return std::nullopt;
  };
  std::vector<std::string> names = {"python3", "python"};
  if (windows) names.push_back("py");
  // The name outranks the folder order: python3 in the last folder wins over python in the first.
  for (const auto& n : names)
    if (auto found = lookup(n)) return found;
  return std::nullopt;
}

std::string detect_system_python() {
  const std::string path = get_env("PATH").value_or("");
  const std::string pathext = get_env("PATHEXT").value_or("");
  auto found = find_python_on_path(
      path, IS_WINDOWS, pathext, [](const std::string& p) { return is_executable_file(path_from_utf8(p)); },
      [](const std::string& p) {
        // A file without reparse data is no alias, so it is refused here even though it can be
        // run.
        const auto data = reparse_data(path_from_utf8(p));
        const auto alias = data ? parse_execution_alias(*data) : std::nullopt;
        return alias && is_python_package_alias(*alias);
      });
  if (!found) throw std::runtime_error("System Python not found on PATH. Required to create virtual environments.");
  return *found;
}

}  // namespace vintrel
