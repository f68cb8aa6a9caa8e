// The project-name rule and the containment test against simple reference
// models written from their descriptions: both must agree on every input.
// Input: a selector byte, then two texts split at the first NUL.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "workspace/project_manager.hpp"
#include "files/containment.hpp"
#include "projects/project_names.hpp"

using namespace vintrel;

namespace {
bool reference_name_rule(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (c == '/' || c == '\\' || c == ':') return false;
  return true;
}

// POSIX form: relative paths start at the current folder; components split on
// "/", "." dropped, ".." removes the one before (never above the root).
std::vector<std::string> reference_resolve(const std::string& path) {
  std::string full = path.starts_with("/") ? path : std::filesystem::current_path().string() + "/" + path;
  std::vector<std::string> parts;
  std::string part;
  for (std::size_t i = 0; i <= full.size(); ++i) {
    if (i == full.size() || full[i] == '/') {
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      part.clear();
    } else {
      part += full[i];
    }
  }
  return parts;
}

bool reference_inside(const std::string& path, const std::string& folder) {
  const auto p = reference_resolve(path);
  const auto f = reference_resolve(folder);
  if (p.size() <= f.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i)
    if (p[i] != f[i]) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const auto nul = all.find('\0');
  const std::string path = all.substr(0, nul);
  const std::string folder = nul == std::string::npos ? std::string() : all.substr(nul + 1);

  if (is_valid_project_name(json(all)) != reference_name_rule(all)) std::abort();
  if (is_valid_project_name(json(size)) || is_valid_project_name(json(nullptr))) std::abort();  // not text

  if (is_path_inside(path, folder) != reference_inside(path, folder)) std::abort();
  // A path strictly inside its folder is never the folder, nor is the folder inside the path.
  if (is_path_inside(path, folder) && is_path_inside(folder, path)) std::abort();
  // Without backslashes, colons or a leading "//", the Windows form sees the same components.
  if (path.starts_with("/") && folder.starts_with("/") && !path.starts_with("//") && !folder.starts_with("//") &&
      path.find_first_of("\\:") == std::string::npos && folder.find_first_of("\\:") == std::string::npos &&
      is_path_inside(path, folder, true) != is_path_inside(path, folder, false))
    std::abort();
  (void)is_path_inside(folder, path, true);
  // A valid project name is always strictly inside the projects root.
  if (reference_name_rule(all) && all.find('\0') == std::string::npos && !is_path_inside("/r/p/" + all, "/r/p"))
    std::abort();
  return 0;
}
