// What a build reports besides PyInstaller's output: pip's failure lines, the
// project's own modules and the missing modules they import.
#include <gtest/gtest.h>

#include "builder/build_report.hpp"
#include "support/app_runner.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using vintrel::test::make_temp_dir;
using vintrel::test::write_file;
using Strings = std::vector<std::string>;

namespace {

// The list part of a warnings file as PyInstaller 6 wrote it for a project
// whose main.py imports six (not installed) and an optional module, and whose
// helper.py imports a missing module at its top and another in a function.
const std::string WARN_TEXT = R"(
This file lists modules PyInstaller was not able to find. This does not
necessarily mean this module is required for running your program.

Types if import:
* top-level: imported at the top-level - look at these first
* conditional: imported within an if-statement

missing module named 'org.python' - imported by copy (optional)
missing module named nt - imported by os (delayed, conditional, optional), ntpath (optional), shutil (conditional), importlib._bootstrap_external (conditional)
excluded module named _frozen_importlib - imported by importlib (optional), importlib.abc (optional)
missing module named delayed_missing - imported by helper (delayed)
missing module named not_installed_mod - imported by helper (top-level)
missing module named six - imported by /tmp/p/main.py (top-level)
missing module named optional_thing - imported by /tmp/p/main.py (optional)
missing module named winreg - imported by app.windows (top-level, conditional)
missing module named yaml - imported by app.config (top-level), somelib (top-level)
missing module named msvcrt - imported by subprocess (optional)
)";

TEST(BuildReport, MissingModulesOfTheProjectsOwnTopLevelImports) {
  const std::map<std::string, std::string> modules = {
      {"helper", "helper.py"}, {"app", "app/__init__.py"}, {"app.config", "app/config.py"},
      {"app.windows", "app/windows.py"}};
  const auto found = missing_project_modules(WARN_TEXT, modules);
  Strings got;
  for (const auto& m : found) got.push_back(m.module + " <- " + m.imported_by);
  EXPECT_EQ(got, (Strings{"not_installed_mod <- helper.py", "six <- main.py", "yaml <- app/config.py"}));
  EXPECT_TRUE(missing_project_modules("", modules).empty());
}

TEST(BuildReport, ProjectModulesLeaveOutTheEnvironmentAndBuildFolders) {
  const fs::path p = make_temp_dir("vintrel-modules-");
  for (const char* rel : {"main.py", "helper.py", "app/__init__.py", "app/config.py", "app/ui/window.py",
                          ".venv/lib/site.py", "build/p/localpycs/struct.py", "dist/x.py", "app/__pycache__/c.py",
                          ".hidden/h.py", "notes.txt", "__init__.py"})
    write_file(p / rel, "");
  const auto modules = project_modules(p);
  EXPECT_EQ(modules, (std::map<std::string, std::string>{{"main", "main.py"},
                                                         {"helper", "helper.py"},
                                                         {"app", "app/__init__.py"},
                                                         {"app.config", "app/config.py"},
                                                         {"app.ui.window", "app/ui/window.py"}}));
  fs::remove_all(p);
}

TEST(BuildReport, PipFailureLines) {
  const std::string err =
      "ERROR: Could not find a version that satisfies the requirement pyinstaller (from versions: none)\r\n"
      "\n"
      "ERROR: No matching distribution found for pyinstaller\n";
  EXPECT_EQ(pip_failure_lines(err, "Looking in links: /w\n"),
            (Strings{"ERROR: Could not find a version that satisfies the requirement pyinstaller (from versions: none)",
                     "ERROR: No matching distribution found for pyinstaller"}));
  // Nothing on standard error: standard output is shown.
  EXPECT_EQ(pip_failure_lines("", "out \xff line\n"), (Strings{"out  line"}));
  // A long report keeps its end.
  std::string many;
  for (int i = 1; i <= 30; ++i) many += "line " + std::to_string(i) + "\n";
  const Strings tail = pip_failure_lines(many, "", 3);
  EXPECT_EQ(tail, (Strings{"(27 earlier lines not shown)", "line 28", "line 29", "line 30"}));
}

}  // namespace
