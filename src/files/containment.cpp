#include "files/containment.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include "base/platform.hpp"

namespace fs = std::filesystem;

namespace vintrel {

namespace {
// A path made absolute and resolved textually: its anchor (the root, with the
// drive or share on Windows) and its remaining components.
struct ResolvedPath {
  std::string anchor;
  std::vector<std::string> parts;
};

bool is_separator(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

// Splits `path` into its anchor and the rest; the anchor is empty for a path
// that is not absolute.
std::pair<std::string, std::string_view> split_anchor(std::string_view path, bool windows) {
  if (!windows) {
    if (!path.empty() && path[0] == '/') return {"/", path.substr(1)};
    return {"", path};
  }
  // UNC form: \\server\share\rest
  if (path.size() >= 2 && is_separator(path[0], true) && is_separator(path[1], true)) {
    size_t i = 2;
    while (i < path.size() && !is_separator(path[i], true)) ++i;
    size_t j = i < path.size() ? i + 1 : i;
    while (j < path.size() && !is_separator(path[j], true)) ++j;
    std::string anchor = "\\\\" + std::string(path.substr(2, i - 2)) + "\\" +
                         std::string(path.substr(i < path.size() ? i + 1 : i, j - (i < path.size() ? i + 1 : i)));
    return {anchor, path.substr(j)};
  }
  std::string drive;
  if (path.size() >= 2 && path[1] == ':') {
    drive = std::string(path.substr(0, 2));
    path = path.substr(2);
  }
  if (!path.empty() && is_separator(path[0], true)) return {drive + "\\", path.substr(1)};
  // Drive-relative ("C:x") forms count as rooted at that drive; a path without
  // drive and root is relative.
  if (!drive.empty()) return {drive + "\\", path};
  return {"", path};
}

void push_components(std::vector<std::string>& parts, std::string_view rest, bool windows) {
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !is_separator(rest[j], windows)) ++j;
    std::string_view part = rest.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // ".." above the root stays at the root
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
}

ResolvedPath resolve(std::string_view path, bool windows) {
  ResolvedPath out;
  auto [anchor, rest] = split_anchor(path, windows);
  if (anchor.empty()) {
    // Relative: it starts from the current folder.
    const std::string cwd = path_to_utf8(fs::current_path());
    auto [cwd_anchor, cwd_rest] = split_anchor(cwd, windows);
    if (cwd_anchor.empty()) cwd_anchor = windows ? "\\" : "/";
    out.anchor = cwd_anchor;
    push_components(out.parts, cwd_rest, windows);
  } else {
    out.anchor = anchor;
  }
  push_components(out.parts, rest, windows);
  return out;
}
}  // namespace

bool is_path_inside(const std::string& path, const std::string& folder, bool windows) {
  const ResolvedPath p = resolve(path, windows);
  const ResolvedPath f = resolve(folder, windows);
  if (p.anchor != f.anchor) return false;
  if (p.parts.size() <= f.parts.size()) return false;
  for (size_t i = 0; i < f.parts.size(); ++i)
    if (p.parts[i] != f.parts[i]) return false;
  return true;
}

}  // namespace vintrel
