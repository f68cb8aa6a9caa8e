// The plan of a PyInstaller build, decided without running anything.
#include "builder/builder.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include "builder/build_report.hpp"
#include "base/platform.hpp"
#include "files/safe_files.hpp"
#include "generation/generation_steps.hpp"
#include "python/installer.hpp"
#include "projects/records.hpp"
#include "base/text.hpp"
#include "python/venv.hpp"

namespace fs = std::filesystem;

namespace vintrel {

// Works on bytes: other non-ASCII sequences are copied unchanged, so the text need not be valid
// UTF-8.
std::string lower_requirement_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      out.push_back('k');
      // The sign is three bytes long; together with the loop's own increment this steps over all
      // of them.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

BuildPlan plan_pyinstaller_build(const std::string& python, const std::string& project_name,
                                 const std::string& dist_path, const std::string& work_path,
                                 const std::optional<std::string>& requirement_text, bool has_icon) {
  BuildPlan plan;
  // Without a requirements file no extra options are chosen and the build keeps its console
  // window.
  if (requirement_text) {
    const std::string req = lower_requirement_text(*requirement_text);
    auto has = [&req](std::string_view word) { return req.find(word) != std::string::npos; };
    // Substring tests on the whole text, in this order.
    if (has("pillow")) plan.hidden_imports.push_back("--hidden-import=PIL._tkinter_finder");
    if (has("rembg")) {
      plan.hidden_imports.push_back("--collect-all=rembg");
      plan.hidden_imports.push_back("--hidden-import=onnxruntime");
    }
    // "customtkinter" contains both words, so it gets this option too and also sets windowed
    // below.
    if (has("tkinter") || has("tk")) plan.hidden_imports.push_back("--hidden-import=tkinter");
    for (std::string_view gui : {"pyqt", "pyside", "tkinter", "flask", "fastapi", "customtkinter", "kivy"})
      if (has(gui)) plan.windowed = true;
  }
  plan.use_icon = has_icon;

  // For the text "Pillow" the order is: fixed options, name and paths,
  // --hidden-import=PIL._tkinter_finder, main.py, the icon if there is one, then the hidden import
  // again. Each value is an element of its own, with no quoting added here.
  auto& a = plan.argv;
  a = {python, "-m", "PyInstaller", "--noconfirm", "--onefile"};
  if (plan.windowed) a.push_back("--windowed");
  a.insert(a.end(), {"--name", project_name, "--distpath", dist_path, "--workpath", work_path});
  a.insert(a.end(), plan.hidden_imports.begin(), plan.hidden_imports.end());
  a.push_back("main.py");
  if (plan.use_icon) a.insert(a.end(), {"--icon", "favicon.ico"});
  // The options stand a second time after the script.
  a.insert(a.end(), plan.hidden_imports.begin(), plan.hidden_imports.end());
  return plan;
}

// Takes the chosen options and not argv, where they stand twice. Nothing is escaped, and an empty
// list gives an empty string.
std::string join_flags(const std::vector<std::string>& hidden_imports) {
  std::string out;
  for (std::size_t i = 0; i < hidden_imports.size(); ++i) {
    if (i) out += ' ';
    out += hidden_imports[i];
  }
  return out;
}

}  // namespace vintrel
