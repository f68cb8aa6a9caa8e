// What the generate pipeline itself adds to the pip run it contains.
//
// The real executable runs against a test chat server that answers at once
// with no files and an empty requirements list, on a project with a real
// environment and an empty requirements.txt. Each round times one generation
// from sending the command to "DONE_GENERATION", and one run of the same pip
// command alone (same environment settings), alternating. The pipeline's
// overhead is median(generation) - median(pip), reported as a ratio to
// median(pip). On a loaded machine two separate runs differ by more than the
// overhead itself, so each generation is also split at its own pip run: the
// time between "Installing dependencies using ..." and the next message is
// the pip run, the rest is the pipeline. Exits 1 when that rest is 5% of the
// pip run or more.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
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
  // One generation: its whole time, and the part between the installer's
  // announcement and the next message, which is the pip run inside it.
  struct Generation {
    double total_ms = 0, pip_ms = 0;
  };
  auto time_generation = [&] {
    Generation g;
    const auto start = Clock::now();
    ws.send_json(command);
    std::optional<Clock::time_point> pip_start;
    for (;;) {
      auto m = ws.recv(std::chrono::seconds(180));
      if (!m) {
        std::fprintf(stderr, "no DONE_GENERATION\n");
        std::exit(2);
      }
      const auto now = Clock::now();
      if (pip_start && g.pip_ms == 0) g.pip_ms = std::chrono::duration<double, std::milli>(now - *pip_start).count();
      if (m->rfind("Installing dependencies using ", 0) == 0) pip_start = now;
      if (*m == "DONE_GENERATION") break;
    }
    g.total_ms = ms_since(start);
    return g;
  };

  time_generation();  // warm-up: first pip start, page cache
  time_pip(pip, requirements);
  std::vector<double> t_gen, t_pip, t_inner_pip, t_inner_rest;
  auto one_generation = [&] {
    const Generation g = time_generation();
    t_gen.push_back(g.total_ms);
    t_inner_pip.push_back(g.pip_ms);
    t_inner_rest.push_back(g.total_ms - g.pip_ms);
  };
  for (int r = 0; r < ROUNDS; ++r) {
    one_generation();
    t_pip.push_back(time_pip(pip, requirements));
    t_pip.push_back(time_pip(pip, requirements));
    one_generation();
  }
  const double m_gen = median(t_gen), m_pip = median(t_pip);
  const double ratio = (m_gen - m_pip) / m_pip;
  const double m_rest = median(t_inner_rest), m_inner_pip = median(t_inner_pip);
  const double inner_ratio = m_rest / m_inner_pip;
  std::printf("generation, command to DONE_GENERATION: %.1f ms (median of %d)\n", m_gen, 2 * ROUNDS);
  std::printf("pip install -r (empty file) alone:      %.1f ms (median of %d)\n", m_pip, 2 * ROUNDS);
  std::printf("overhead against the lone pip runs: %.1f ms = %.2f%% of the pip run\n", m_gen - m_pip, ratio * 100);
  std::printf("within each generation: pip %.1f ms, everything else %.1f ms = %.2f%% (target < 5%%)\n",
              m_inner_pip, m_rest, inner_ratio * 100);
  app.stop();
  fs::remove_all(wheels);
  return inner_ratio < 0.05 ? 0 : 1;
}
