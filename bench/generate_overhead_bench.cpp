// What the generate pipeline itself adds to the pip run it contains.
//
// The real executable runs against a test chat server that answers at once
// with no files and an empty requirements list, on a project with a real
// environment and an empty requirements.txt. Each round times one generation
// from sending the command to "DONE_GENERATION", and one run of the same pip
// command alone (same environment settings), alternating. The pipeline's
// overhead is median(generation) - median(pip), reported as a ratio to
// median(pip). Exits 1 when the ratio is 5% or more.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/app_runner.hpp"
#include "support/chat_server.hpp"
#include "support/ws_client.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vintrel;
using namespace vintrel::test;

namespace {

// Rounds in the order generation, pip, pip, generation, so that load from
// other programs falls on both sides alike.
constexpr int ROUNDS = 10;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One pip run as the installer makes it: argument vector, output collected.
double time_pip(const std::string& pip, const std::string& requirements) {
  std::vector<std::string> args{pip, "install", "-r", requirements};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, pip.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", pip.c_str());
    std::exit(2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = ms_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "pip failed\n");
    std::exit(2);
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const fs::path wheels = make_temp_dir("vintrel-bench-wheels-");
  // The program and the lone pip runs share these settings.
  setenv("PIP_NO_INDEX", "1", 1);
  setenv("PIP_FIND_LINKS", wheels.c_str(), 1);
  setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1", 1);

  ChatServer server;  // its default answer: no files, empty requirements
  const std::string providers = "bench:\n  name: Bench\n  base_url: " + server.base_url() +
                                "\n  model: bench-model\n  cost_input: 0.15\n  cost_output: 0.6\n";
  App app({.files = {{"config/providers.yaml", providers}}});

  WsClient ws(app.port());
  ws.send_json({{"command", "skeleton"}, {"name", "bench"}});
  ws.recv_until("DONE_SKELETON", std::chrono::seconds(180));
  const fs::path project = app.projects_dir() / "bench";
  const std::string pip = (project / ".venv" / "bin" / "pip").string();
  const std::string requirements = (project / "requirements.txt").string();

  const json command = {{"command", "generate"}, {"project", "bench"}, {"prompt", "nothing"}};
  auto time_generation = [&] {
    const auto start = Clock::now();
    ws.send_json(command);
    ws.recv_until("DONE_GENERATION", std::chrono::seconds(180));
    return ms_since(start);
  };

  time_generation();  // warm-up: first pip start, page cache
  time_pip(pip, requirements);
  std::vector<double> t_gen, t_pip;
  for (int r = 0; r < ROUNDS; ++r) {
    t_gen.push_back(time_generation());
    t_pip.push_back(time_pip(pip, requirements));
    t_pip.push_back(time_pip(pip, requirements));
    t_gen.push_back(time_generation());
  }
  const double m_gen = median(t_gen), m_pip = median(t_pip);
  const double ratio = (m_gen - m_pip) / m_pip;
  std::printf("generation, command to DONE_GENERATION: %.1f ms (median of %d)\n", m_gen, 2 * ROUNDS);
  std::printf("pip install -r (empty file) alone:      %.1f ms\n", m_pip);
  std::printf("pipeline overhead: %.1f ms = %.2f%% of the pip run (target < 5%%)\n", m_gen - m_pip, ratio * 100);
  app.stop();
  fs::remove_all(wheels);
  return ratio < 0.05 ? 0 : 1;
}
