/*
 * Turns wheel descriptions into .whl files by passing them as JSON to an embedded Python script
 * that runs in a child process. build_wheels puts script and JSON into a temporary work folder,
 * run_builder starts the interpreter and collects what it prints, and the printed lines become the
 * returned paths, one for each description and in the same order. The work folder is removed on
 * success and on failure. Apart from this, a lookup finds a folder with a ready-made PyInstaller
 * wheel.
 */
#include "support/wheels.hpp"

#include "support/app_runner.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

extern char** environ;

namespace vintrel::test {

namespace fs = std::filesystem;

namespace {

// Reads a JSON list of wheel descriptions (argv[1]) and writes the wheels into
// the folder argv[2], printing one path per line. RECORD lists every file with
// its sha256 (urlsafe base64 without padding) and size, itself without either.
constexpr const char* BUILDER = R"PY(
import base64, hashlib, json, os, re, sys, zipfile

wheels = json.load(open(sys.argv[1], encoding="utf-8"))
out_dir = sys.argv[2]
os.makedirs(out_dir, exist_ok=True)
for wheel in wheels:
    name, version = wheel["name"], wheel["version"]
    stem = re.sub(r"[-_.]+", "_", name)
    dist_info = f"{stem}-{version}.dist-info"
    entries = list(wheel["files"].items())
    metadata = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    metadata += "".join(f"Requires-Dist: {r}\n" for r in wheel["requires_dist"])
    entries.append((f"{dist_info}/METADATA", metadata))
    entries.append((f"{dist_info}/WHEEL",
                    "Wheel-Version: 1.0\nGenerator: vintrel-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"))
    if wheel["console_scripts"]:
        lines = "".join(f"{cmd} = {target}\n" for cmd, target in wheel["console_scripts"].items())
        entries.append((f"{dist_info}/entry_points.txt", "[console_scripts]\n" + lines))
    path = os.path.join(out_dir, f"{stem}-{version}-py3-none-any.whl")
    record = []
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as whl:
        for arcname, text in entries:
            data = text.encode("utf-8")
            info = zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            whl.writestr(info, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            record.append(f"{arcname},sha256={digest},{len(data)}")
        record.append(f"{dist_info}/RECORD,,")
        info = zipfile.ZipInfo(f"{dist_info}/RECORD", date_time=(2020, 1, 1, 0, 0, 0))
        info.external_attr = 0o644 << 16
        whl.writestr(info, "\n".join(record) + "\n")
    print(path)
)PY";

// Returns the child's standard output. Standard error is not redirected, so a Python traceback
// appears among the test's own error output and not in the exception text.
std::string run_builder(const std::string& python, const fs::path& script, const fs::path& spec_file,
                        const fs::path& folder) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("wheel builder: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in the order they are added: the write end has to become
  // stdout before its original descriptor is closed.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  std::vector<std::string> args{python, script.string(), spec_file.string(), folder.string()};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, so args must stay unchanged until the spawn call
  // has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks a bare name such as "python3" up on PATH. It returns the error number
  // instead of setting errno, which is why rc goes to strerror.
  const int rc = posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end before reading. While it stays open the pipe never
  // reports end of file and the read loop below would hang.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error("wheel builder: cannot start " + python + ": " + std::strerror(rc));
  }
  std::string output;
  char buf[4096];
  ssize_t n;
  // Reads to the end before waiting for the child; the other way round, a child that fills the
  // pipe would block on its write while the parent blocks in waitpid. A read interrupted by a
  // signal is tried again.
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) output.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The number in the message is the raw wait status, so on Linux an exit code of 1 shows as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("wheel builder failed (status " + std::to_string(status) + "): " + output);
  return output;
}

}  // namespace

std::string wheel_builder_python() {
  std::error_code ec;
  // The error_code form makes a failed check count as "not there" instead of throwing.
  if (fs::exists("/usr/bin/python3", ec)) return "/usr/bin/python3";
  return "python3";
}

WheelSpec simple_wheel(const std::string& name, const std::string& version) {
  WheelSpec wheel;
  wheel.name = name;
  wheel.version = version;
  // The name becomes a folder as it stands, so it should be a valid Python module name.
  wheel.files[name + "/__init__.py"] = "VERSION = \"" + version + "\"\n";
  return wheel;
}

std::vector<fs::path> build_wheels(const fs::path& folder, const std::vector<WheelSpec>& wheels) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : wheels) {
    // The script reads these five keys by subscript, so each must be present even when its list or
    // map is empty.
    list.push_back({{"name", s.name},
                    {"version", s.version},
                    {"files", s.files},
                    {"requires_dist", s.requires_dist},
                    {"console_scripts", s.console_scripts}});
  }
  fs::create_directories(folder);
  std::mt19937_64 rng{std::random_device{}()};
  // The random suffix keeps test processes that run at the same time out of each other's work
  // folder.
  const fs::path work = fs::temp_directory_path() / ("vintrel-wheels-" + std::to_string(rng()));
  fs::create_directories(work);
  const fs::path script = work / "build_wheels.py";
  const fs::path spec_file = work / "wheels.json";
  std::string output;
  try {
    // Each unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(script, std::ios::binary) << BUILDER;
    std::ofstream(spec_file, std::ios::binary) << list.dump();
    // The script joins its output paths onto this folder, so an absolute folder makes the returned
    // paths independent of the working directory.
    output = run_builder(wheel_builder_python(), script, spec_file, fs::absolute(folder));
  } catch (...) {
    fs::remove_all(work);
    throw;
  }
  fs::remove_all(work);
  std::vector<fs::path> paths;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) paths.emplace_back(line);
  // Callers match paths to descriptions by position, so any other number of lines is an error. An
  // empty list passes with 0 == 0.
  if (paths.size() != wheels.size()) throw std::runtime_error("wheel builder: unexpected output: " + output);
  return paths;
}

// front() has an element here, because build_wheels either returns exactly one path for one
// description or throws.
fs::path build_wheel(const fs::path& folder, const WheelSpec& wheel) { return build_wheels(folder, {wheel}).front(); }

std::optional<fs::path> real_pyinstaller_wheels() {
  std::vector<fs::path> candidates;
  // A variable that is set but empty counts as unset.
  if (const char* named = std::getenv("VINTREL_PYINSTALLER_WHEELS"); named && *named) candidates.emplace_back(named);
  candidates.push_back(test_resource_dir().parent_path().parent_path() / "shared" / "pyinstaller-wheels");
  for (const auto& folder : candidates) {
    std::error_code ec;
    // A folder that is missing or unreadable sets ec, which ends the loop and moves on to the next
    // candidate without an exception.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The hyphen matters: a file such as pyinstaller_hooks_contrib-1.0-py3-none-any.whl does not
      // match, so the hooks package alone does not qualify a folder.
      if (name.starts_with("pyinstaller-") && name.ends_with(".whl")) return fs::absolute(folder);
    }
  }
  return std::nullopt;
}

}  // namespace vintrel::test
