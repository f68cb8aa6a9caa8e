// The file-tree route of a project whose .venv is a real environment topped
// up to 20,000 files, against `find` listing the same folder, timed in the
// same run through the real executable (request, walk, JSON, answer read).
//
// Prints both medians and their ratio; exits 1 when the route takes 2 times
// `find` or more.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

constexpr int VENV_FILES = 20000;
constexpr int ROUNDS = 21;  // alternating rounds; the median of each side is reported

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

size_t count_entries(const fs::path& dir) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

void make_project(const fs::path& project) {
  for (const char* f : {"main.py", "requirements.txt", "knowledgebase.txt", "vintrel.json", "vintrel.log"})
    write(project / f, "x\n");
  const fs::path venv = project / ".venv";
  const std::string cmd = "'" + vintrel::test::python3_path() + "' -m venv '" + venv.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "cannot make a venv with: %s\n", cmd.c_str());
    std::exit(2);
  }
  fs::path site;
  for (auto& e : fs::directory_iterator(venv / "lib")) site = e.path() / "site-packages";
  size_t have = count_entries(venv);
  for (int pkg = 0; have < VENV_FILES; ++pkg) {
    const fs::path dir = site / ("benchpkg" + std::to_string(pkg));
    for (int f = 0; f < 50 && have < VENV_FILES; ++f, ++have)
      write(dir / (f % 5 == 0 ? "sub" : "") / ("m" + std::to_string(f) + ".py"), "pass\n");
  }
}

// Runs a program and reads all of its standard output; gives the byte count.
size_t run_and_read(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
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
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  vintrel::test::App app;
  const fs::path project = app.projects_dir() / "bench";
  make_project(project);
  const size_t entries = count_entries(project);

  // Both sides once before timing (page cache, first connection).
  const auto first = vintrel::test::http_request(app.port(), "GET", "/api/projects/bench/files");
  if (first.status != 200 || first.body_json().size() != entries) {
    std::fprintf(stderr, "unexpected answer: status %d, %zu entries (expected %zu)\n", first.status,
                 first.status == 200 ? first.body_json().size() : 0, entries);
    return 2;
  }
  run_and_read({"find", project.string()});

  std::vector<double> route, find;
  for (int i = 0; i < ROUNDS; ++i) {
    auto t0 = Clock::now();
    const auto res = vintrel::test::http_request(app.port(), "GET", "/api/projects/bench/files");
    auto t1 = Clock::now();
    if (res.status != 200) return 2;
    run_and_read({"find", project.string()});
    auto t2 = Clock::now();
    route.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    find.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double r = median(route), f = median(find);
  std::printf("tree route, %zu entries: route %.2f ms, find %.2f ms, ratio %.2f (target < 2)\n", entries, r, f, r / f);
  return r / f < 2.0 ? 0 : 1;
}
