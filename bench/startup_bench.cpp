// Start-up time and idle memory of the real executable.
//
// Start-up: from exec to the first static file answered, against an empty
// Python interpreter start (`python3 -c pass`) timed in the same run.
// Targets: under half the interpreter's time, and under 10 MB resident while
// idle. Prints the figures; exits 1 when a target is missed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "settings/startup.hpp"
#include "support/app_runner.hpp"
#include "support/http_client.hpp"

// Launches a private copy of the executable again and again on one port and times each launch
// until a static file is answered over HTTP. The interpreter is then timed from launch to exit.
// Both sides go through the same spawn helper and drop their first launch, so process creation
// weighs equally and the medians can be divided. Resident memory is read once, from the last
// server launch before it is stopped.
extern char** environ;
namespace fs = std::filesystem;
using namespace vintrel;
using clock_type = std::chrono::steady_clock;

namespace {
// The pointer arrays borrow the text of `args` and `env_strings`, which must outlive the
// posix_spawn call. `args[0]` is used as a path, without a PATH search.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const auto& e : extra_env) env_strings.push_back(e);
  std::vector<char*> envp, argv;
  // Pointers are taken only once `env_strings` is complete, because growing the vector could move
  // the strings and leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
    std::cerr << "cannot start " << args[0] << "\n";
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Takes a copy, so the caller's order is kept. The list must not be empty; with 15 values the
// result is index 7, the middle one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The interpreter itself, not a launcher script in front of it.
std::string real_python() {
  FILE* p = popen("python3 -c 'import sys; print(sys.executable)'", "r");
  char buf[4096] = {};
  if (!p || !fgets(buf, sizeof buf, p)) return "python3";
  pclose(p);
  std::string s = buf;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}
}  // namespace

int main() {
  constexpr int RUNS = 15;
  const fs::path base = test::make_temp_dir("vintrel-bench-");
  const fs::path exe = base / "vintrel";
  fs::copy_file(test::vintrel_exe_path(), exe);
  const int port = get_free_port();
  test::write_file(base / "app.config", "HOST=127.0.0.1\nPORT=" + std::to_string(port) + "\nBROWSER=default\n");
  const std::vector<std::string> env = {"RUN_MAIN=1", std::string("VINTREL_RESOURCE_DIR=") + test::test_resource_dir().string()};

  std::vector<double> vintrel_ms, python_ms;
  long idle_rss = 0;
  for (int run = 0; run <= RUNS; ++run) {  // run 0 is a warm-up that writes the first-start files
    const auto start = clock_type::now();
    const pid_t pid = spawn({exe.string()}, env);
    for (;;) {
      try {
        // Until the server listens, the request may throw; that counts as not ready yet and is
        // retried after a short sleep, kept small because it adds to the measured time.
        if (test::http_request(static_cast<unsigned short>(port), "GET", "/static/style.css").status == 200) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    if (run > 0) vintrel_ms.push_back(ms);
    // The elapsed time is already taken, so this one-second settling pause does not count as
    // start-up.
    if (run == RUNS) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      idle_rss = rss_kib(pid);
    }
    kill(pid, SIGINT);
    int status = 0;
    // Waiting for the exit keeps two servers from overlapping on the shared port.
    waitpid(pid, &status, 0);
  }
  // Resolved before the loop so the lookup's own interpreter start is not timed.
  const std::string python = real_python();
  for (int run = 0; run <= RUNS; ++run) {
    const auto start = clock_type::now();
    const pid_t pid = spawn({python, "-c", "pass"}, {});
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    if (run > 0) python_ms.push_back(ms);
  }
  fs::remove_all(base);

  const double v = median(vintrel_ms), p = median(python_ms);
  const double ratio = v / p;
  const double rss_mb = idle_rss / 1024.0;
  std::printf("startup: vintrel %.2f ms (median of %d), python3 -c pass %.2f ms (%s); ratio %.3f (target < 0.5)\n", v,
              RUNS, p, python.c_str(), ratio);
  std::printf("idle resident memory: %.2f MB (target < 10 MB)\n", rss_mb);
  // Both limits are strict: 10240 KiB gives exactly 10.0 and misses the target.
  return (ratio < 0.5 && rss_mb < 10.0) ? 0 : 1;
}
