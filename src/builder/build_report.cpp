/*
 * Turns tool output into short reports. pip_failure_lines cuts a failed run down to its last
 * lines. project_modules walks the project folder into a map from dotted module name to relative
 * file path, and missing_project_modules takes such a map to tell the project's own importers from
 * libraries while it parses the warnings text.
 */
#include "builder/build_report.hpp"
#include "base/platform.hpp"

#include <set>
#include <system_error>

#include "generation/generation_steps.hpp"
#include "python/installer.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace vintrel {

std::vector<std::string> pip_failure_lines(std::string_view err, std::string_view out, std::size_t max_lines) {
  std::vector<std::string> lines;
  for (std::string_view text : {err, out}) {
    for (const auto& line : split_lines(utf8_drop_invalid(text))) {
      std::string trimmed = strip_unicode_space(line);
      if (!trimmed.empty()) lines.push_back(std::move(trimmed));
    }
    if (!lines.empty()) break;
  }
  if (lines.size() <= max_lines) return lines;
  // The notice comes on top of the limit: 25 lines with max_lines 20 give 21 entries, "(5 earlier
  // lines not shown)" and the last 20.
  std::vector<std::string> shown{"(" + std::to_string(lines.size() - max_lines) + " earlier lines not shown)"};
  shown.insert(shown.end(), lines.end() - static_cast<std::ptrdiff_t>(max_lines), lines.end());
  return shown;
}

std::map<std::string, std::string> project_modules(const fs::path& project_path) {
  // Bounded: a project is a handful of files, but nothing stops a user from
  // dropping a large tree into it.
  constexpr std::size_t MAX_ENTRIES = 20000;
  std::map<std::string, std::string> modules;
  std::error_code ec;
  fs::recursive_directory_iterator it(project_path, fs::directory_options::skip_permission_denied, ec);
  std::size_t seen = 0;
  // Folders and files of other types count towards the bound too, so it limits the walk and not
  // the size of the map. An error ends the loop without an exception, and the modules gathered
  // until then are returned.
  for (; !ec && it != fs::recursive_directory_iterator() && seen < MAX_ENTRIES; it.increment(ec), ++seen) {
    const fs::directory_entry& entry = *it;
    const std::string rel = entry.path().lexically_relative(project_path).generic_string();
    const std::string name = path_to_utf8(entry.path().filename());
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) {
      // This must happen before the next increment, which would otherwise descend into the folder.
      if (entry.is_symlink(type_ec) || name.starts_with(".") || is_excluded_folder(rel)) it.disable_recursion_pending();
      continue;
    }
    if (!rel.ends_with(".py")) continue;
    std::string module = rel.substr(0, rel.size() - 3);
    if (module == "__init__") continue;
    // The suffix is 9 characters long: "pkg/sub/__init__" has 16, is cut to the 7 of "pkg/sub" and
    // becomes "pkg.sub" below.
    if (module.ends_with("/__init__")) module.resize(module.size() - 9);
    for (char& c : module)
      if (c == '/') c = '.';
    // emplace keeps the first entry: when "pkg.py" and "pkg/__init__.py" both exist, the one the
    // walk meets first stays.
    modules.emplace(std::move(module), rel);
  }
  return modules;
}

namespace {

// The tags of one importer, "top-level", "delayed", "conditional", "optional".
std::set<std::string> split_tags(std::string_view tags) {
  std::set<std::string> out;
  while (!tags.empty()) {
    const auto comma = tags.find(',');
    // Without a comma the substr takes all that is left, so the last tag is stored before the loop
    // ends.
    out.emplace(strip_unicode_space(tags.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    tags.remove_prefix(comma + 1);
  }
  return out;
}

std::string unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

}  // namespace

std::vector<MissingModule> missing_project_modules(std::string_view warn_text,
                                                   const std::map<std::string, std::string>& modules) {
  constexpr std::string_view HEAD = "missing module named ";
  constexpr std::string_view BY = " - imported by ";
  std::vector<MissingModule> found;
  for (const auto& line : split_lines(warn_text)) {
    if (!line.starts_with(HEAD)) continue;
    const auto by = line.find(BY, HEAD.size());
    if (by == std::string::npos) continue;
    const std::string module = unquote(std::string_view(line).substr(HEAD.size(), by - HEAD.size()));
    std::string_view rest = std::string_view(line).substr(by + BY.size());
    // Takes one importer per pass. From "helper (top-level), yaml (delayed, optional)" the first
    // gives "helper" with one tag; the rest then starts at " yaml", whose blank is trimmed.
    // Searching for the closing parenthesis keeps commas between tags from splitting an importer.
    while (!rest.empty()) {
      const auto open = rest.find(" (");
      if (open == std::string_view::npos) break;
      const auto close = rest.find(')', open);
      if (close == std::string_view::npos) break;
      const std::string importer = strip_unicode_space(rest.substr(0, open));
      const std::set<std::string> tags = split_tags(rest.substr(open + 2, close - open - 2));
      rest.remove_prefix(close + 1);
      if (rest.starts_with(",")) rest.remove_prefix(1);

      // Only imports that run whenever the file is loaded: a guarded or a
      // platform-dependent import is the program's own business.
      if (!tags.contains("top-level") || tags.contains("optional") || tags.contains("conditional")) continue;
      std::string file;
      if (importer.ends_with(".py")) {
        file = path_to_utf8(path_from_utf8(importer).filename());  // the script, named by its path
      } else if (auto m = modules.find(importer); m != modules.end()) {
        file = m->second;
      } else {
        continue;  // a library's import
      }
      // A module missing in several project files gets one entry for each importer.
      found.push_back({module, std::move(file)});
    }
  }
  return found;
}

}  // namespace vintrel
