// Builds tiny pure-Python wheels offline, for pip runs against a local folder
// (PIP_NO_INDEX=1, PIP_FIND_LINKS=<folder>). No build backend and no index are
// involved: a small Python script writes each .whl zip file by hand, with its
// METADATA, WHEEL, entry_points.txt and RECORD.
//
//   WheelSpec tool{.name = "faketool", .files = {{"faketool/__init__.py", "def main(): print('hi')\n"}},
//                  .console_scripts = {{"faketool", "faketool:main"}}};
//   build_wheels(folder, {simple_wheel("tinypkg"), tool});
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vintrel::test {

struct WheelSpec {
  std::string name;                            // distribution name, e.g. "tinypkg"
  std::string version = "1.0";
  std::map<std::string, std::string> files;    // path inside the wheel -> UTF-8 content
  std::vector<std::string> requires_dist;      // e.g. "tinypkg>=1.0"
  std::map<std::string, std::string> console_scripts;  // command -> "module:function"
};

// A wheel holding the one module `name` (name/__init__.py, which sets
// VERSION to the version text). Distribution and module share the name.
WheelSpec simple_wheel(const std::string& name, const std::string& version = "1.0");

// Writes every wheel into `folder` (made when missing) in one Python run and
// gives the paths of the .whl files, in order. Throws std::runtime_error when
// the builder fails.
std::vector<std::filesystem::path> build_wheels(const std::filesystem::path& folder,
                                                const std::vector<WheelSpec>& wheels);
std::filesystem::path build_wheel(const std::filesystem::path& folder, const WheelSpec& wheel);

// The interpreter that runs the builder: /usr/bin/python3 when present,
// otherwise python3 from PATH.
std::string wheel_builder_python();

// The folder of wheels for the real PyInstaller (and the pure-Python `six`),
// built offline, when this machine has one: the folder named by
// VINTREL_PYINSTALLER_WHEELS, else shared/pyinstaller-wheels beside the
// source tree. nullopt when neither holds a pyinstaller wheel.
std::optional<std::filesystem::path> real_pyinstaller_wheels();

}  // namespace vintrel::test
