// Building a project into a one-file executable with PyInstaller: the choice
// of PyInstaller options from requirements.txt, kept pure so it can be tested
// without running anything.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel {

struct BuildPlan {
  std::vector<std::string> hidden_imports;  // extra options, in the order chosen
  bool windowed = false;                    // a GUI program: no console window
  bool use_icon = false;                    // favicon.ico given as the icon
  std::vector<std::string> argv;            // the whole PyInstaller command line
};

// Lower-cases requirement text for the substring tests. Besides ASCII, the
// Kelvin sign (U+212A) becomes "k", as full Unicode lower-casing does; no other
// character lower-cases into one of the letters the tests look for.
std::string lower_requirement_text(std::string_view text);

// The build's plan. `requirement_text` is the content of requirements.txt, or
// nullopt when the file does not exist; `has_icon` whether favicon.ico exists
// in the project folder. The script and the icon are named relative to the
// project folder, in which the build runs.
BuildPlan plan_pyinstaller_build(const std::string& python, const std::string& project_name,
                                 const std::string& dist_path, const std::string& work_path,
                                 const std::optional<std::string>& requirement_text, bool has_icon);

// The options joined by single spaces, each once ("⚙️ Configured flags: ...").
std::string join_flags(const std::vector<std::string>& hidden_imports);

}  // namespace vintrel
