// The project list with 1,000 projects, answered by the real executable,
// against `cat` reading the same 1,000 metadata files, timed in the same run.
//
// Prints both medians and their ratio; exits 1 when the route takes 1.5 times
// `cat` or more.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/app_runner.hpp"
#include "support/http_client.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

constexpr int PROJECTS = 1000;
// An odd count gives the median a true middle sample: index 15 of 31, with 15 on either side.
constexpr int ROUNDS = 31;

// Runs a command found through PATH with its standard output on a pipe, and returns the number of
// bytes read. It returns only after end of output and the child's exit, so a caller's timing
// covers process start, reading and exit.
size_t run_and_read(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in this order: the write end must be copied to descriptor 1
  // before the original is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::exit(2);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  size_t total = 0;
  char buf[65536];
  // read() reports end of file only once no write end is open, so the parent's copy has to be
  // closed before this loop or it would never finish.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return total;
}

// Sorts its own copy, so the caller's samples keep their order. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  vintrel::test::App app;
  std::vector<std::string> cat = {"cat"};
  for (int i = 0; i < PROJECTS; ++i) {
    const fs::path dir = app.projects_dir() / ("project-" + std::to_string(i));
    fs::create_directories(dir);
    // The number is appended as digits, so i = 0 gives 0.001 and i = 96 gives 0.0097. The
    // temporary stream closes at the end of the statement, which flushes the file.
    std::ofstream(dir / "vintrel.json", std::ios::binary)
        << "{\n  \"created\": \"2025-03-14 09:26:53.104512\",\n  \"total_cost\": 0.00" << (i % 97 + 1)
        << ",\n  \"last_updated\": \"2025-03-14 09:27:12.550210\"\n}";
    cat.push_back((dir / "vintrel.json").string());
  }

  const auto first = vintrel::test::http_request(app.port(), "GET", "/api/projects");
  if (first.status != 200 || first.body_json().size() != PROJECTS) {
    std::fprintf(stderr, "unexpected answer: status %d\n", first.status);
    return 2;
  }
  // Untimed, like the request above, so neither side's first run is among the samples.
  run_and_read(cat);

  std::vector<double> route, reading;
  for (int i = 0; i < ROUNDS; ++i) {
    auto t0 = Clock::now();
    const auto res = vintrel::test::http_request(app.port(), "GET", "/api/projects");
    // t1 both ends the route's interval and starts the one for cat.
    auto t1 = Clock::now();
    if (res.status != 200) return 2;
    run_and_read(cat);
    auto t2 = Clock::now();
    route.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    reading.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double r = median(route), c = median(reading);
  std::printf("project list, %d projects: route %.2f ms, cat %.2f ms, ratio %.2f (target < 1.5)\n", PROJECTS, r, c,
              r / c);
  return r / c < 1.5 ? 0 : 1;
}
