// Building a project's one-file executable with PyInstaller, run by the
// interpreter of the project's environment in the project folder.
#include "agent/builder.hpp"

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <system_error>

#include "agent/core.hpp"
#include "agent/installer.hpp"
#include "agent/process.hpp"
#include "agent/text.hpp"
#include "agent/utils.hpp"

namespace fs = std::filesystem;

namespace vintrel {

std::string lower_requirement_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      out.push_back('k');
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
  if (requirement_text) {
    const std::string req = lower_requirement_text(*requirement_text);
    auto has = [&req](std::string_view word) { return req.find(word) != std::string::npos; };
    // Substring tests on the whole text, in this order.
    if (has("pillow")) plan.hidden_imports.push_back("--hidden-import=PIL._tkinter_finder");
    if (has("rembg")) {
      plan.hidden_imports.push_back("--collect-all=rembg");
      plan.hidden_imports.push_back("--hidden-import=onnxruntime");
    }
    if (has("tkinter") || has("tk")) plan.hidden_imports.push_back("--hidden-import=tkinter");
    for (std::string_view gui : {"pyqt", "pyside", "tkinter", "flask", "fastapi", "customtkinter", "kivy"})
      if (has(gui)) plan.windowed = true;
  }
  plan.use_icon = has_icon;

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

std::string join_flags(const std::vector<std::string>& hidden_imports) {
  std::string out;
  for (std::size_t i = 0; i < hidden_imports.size(); ++i) {
    if (i) out += ' ';
    out += hidden_imports[i];
  }
  return out;
}

namespace {

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// One output line of the build: bad bytes dropped, trimmed, always sent (an
// empty line too).
net::awaitable<void> forward_build_line(LogFn log, OutputStream, std::string raw) {
  co_await log("BUILD: " + strip_unicode_space(utf8_drop_invalid(raw)));
}

}  // namespace

net::awaitable<void> ProjectManager::build_executable(json project_name, LogFn log_callback) {
  const fs::path project_path = _get_project_path(project_name);
  const std::string name = project_name.get<std::string>();
  // Always the console interpreter: the build's output is read.
  const std::string python = get_venv_python_executable(project_path.string());
  LogFn log = composite_log(project_name, log_callback);

  if (!exists_at(project_path / "main.py")) {
    co_await log("❌ Could not find main.py to build.");
    co_return;
  }
  co_await log("🔨 Starting PyInstaller build for " + name + "...");
  co_await log("Ensuring PyInstaller is installed...");

  // Whatever pip reports, the build goes on; a missing interpreter leaves the
  // operation here (the start fails).
  std::vector<std::string> pip_argv{python, "-m", "pip", "install", "pyinstaller"};
  co_await run_and_collect(std::move(pip_argv));

  const fs::path req_file = project_path / "requirements.txt";
  std::optional<std::string> requirement_text;
  if (exists_at(req_file)) requirement_text = read_text_file_strict(req_file);

  const std::string dist_path = (project_path / "dist").string();
  const std::string work_path = (project_path / "build").string();
  BuildPlan plan = plan_pyinstaller_build(python, name, dist_path, work_path, requirement_text,
                                          exists_at(project_path / "favicon.ico"));

  if (plan.use_icon) co_await log("🎨 Using favicon.ico for application icon.");
  co_await log("⚙️ Configured flags: " + join_flags(plan.hidden_imports));

  ProcessOptions options;
  options.working_dir = project_path;
  // Named, not a temporary in the co_await expression: GCC 12 destroys
  // lambda and aggregate temporaries there twice.
  const LineHandler on_line = [log](OutputStream stream, std::string raw) {
    return forward_build_line(log, stream, std::move(raw));
  };
  const int code = co_await run_forwarding_lines(std::move(plan.argv), std::move(options), on_line);
  if (code == 0) {
    co_await log("🏆 Build Success! Output: " + dist_path);
  } else {
    co_await log("❌ Build Failed. See logs above.");
  }
}

}  // namespace vintrel
