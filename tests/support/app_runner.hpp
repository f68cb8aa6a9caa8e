// Runs the real vintrel executable in a fresh, throwaway base directory.
//
// The executable is copied alone into a new temporary folder (its base
// directory), VINTREL_RESOURCE_DIR names the source tree's web/ folder and
// RUN_MAIN=1 keeps the browser closed. The runner reads the program's standard
// output and error in the background and learns the port from the banner.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vintrel::test {

using namespace std::chrono_literals;

struct AppOptions {
  // Extra environment settings for the program (added to / replacing the test's own).
  std::map<std::string, std::string> env;
  // Environment settings removed for the program.
  std::vector<std::string> unset_env;
  // When set, written as app.config before the start.
  std::optional<std::string> app_config;
  // Files to create in the base directory before the start (relative path -> content).
  std::map<std::string, std::string> files;
  // Start at construction and wait for the banner.
  bool start = true;
  // An existing base directory to reuse (the executable is copied in again).
  std::optional<std::filesystem::path> base_dir;
  // A command the program is started through, its path first (for example
  // setpriv, to run it as another user); the executable's path follows it.
  std::vector<std::string> launcher;
};

class App {
 public:
  explicit App(AppOptions options = {});
  ~App();  // stops the program (SIGINT, then SIGKILL) and removes the base directory
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the program; with wait_ready, waits until the banner names the port.
  void start(bool wait_ready = true);

  const std::filesystem::path& base_dir() const { return base_dir_; }
  std::filesystem::path projects_dir() const { return base_dir_ / "projects"; }
  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The program's resident memory in KiB (VmRSS), 0 when it cannot be read.
  long resident_kib() const;
  // "127.0.0.1:<port>"
  std::string host_header() const;

  // Lines of standard output / standard error read so far.
  std::vector<std::string> stdout_lines();
  std::vector<std::string> stderr_lines();
  // Waits until a line of standard output contains `text`.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout = 20s);

  // Sends `signal` and waits for the exit; gives the exit status (128+N when
  // ended by signal N), or -1 when it did not end within the timeout.
  int stop(int signal = 2 /*SIGINT*/, std::chrono::milliseconds timeout = 15s);
  // Waits for the program to end by itself; same results as stop().
  int wait_exit(std::chrono::milliseconds timeout = 15s);
  bool running();

  // Keep the base directory after the runner is destroyed (for debugging).
  void keep_base_dir() { keep_ = true; }

 private:
  void reader_loop(int fd, bool is_stdout);
  void reap(std::chrono::milliseconds timeout);

  AppOptions options_;
  std::filesystem::path base_dir_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  int exit_status_ = -1;
  bool exited_ = false;
  bool keep_ = false;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Makes a fresh temporary folder (removed by the caller).
std::filesystem::path make_temp_dir(const std::string& prefix = "vintrel-test-");

// Reads a whole file as bytes; "" when missing.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// A project folder made by hand: `folder` emptied (made when missing) and
// filled with `files` (relative path to content); with `python`, its .venv
// interpreter is a link to the system's python3, which runs main.py the way
// a real environment does and costs nothing to make. Gives `folder`.
std::filesystem::path make_project_folder(const std::filesystem::path& folder,
                                          const std::map<std::string, std::string>& files, bool python);

// Runs a shell command line and gives its exit status (-1 when it did not
// exit normally) and its standard output.
std::pair<int, std::string> run_command(const std::string& command);

// The Python interpreter the tests use to make environments and wheels
// (python3 found on PATH).
std::string python3_path();

// The real interpreter behind `python3` (not a launcher script), looked up once.
const std::string& real_python();

// Paths of this build, kept out of the compile flags (and so out of every
// object's cache key) by living in one source file.
// The built executable; VINTREL_TEST_EXECUTABLE in the environment names
// another build of it (the sanitizer passes run these tests against theirs).
const std::filesystem::path& vintrel_exe_path();
const std::filesystem::path& test_resource_dir();      // the source tree's web/ folder

}  // namespace vintrel::test
