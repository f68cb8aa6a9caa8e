// What keeping the history adds to a generation.
//
// The real executable generates on a project of 2,000 files with a real
// environment and an empty requirements.txt, against a test chat server that
// answers at once with one changed file. Each round times one generation from
// the command to "DONE_GENERATION" (its two history snapshots included), and
// then the same two snapshots alone, taken through the history module on the
// same project and repository: the check for outside changes, which finds one
// changed file, and the entry of the generation with one changed file. The
// cost is median(snapshots) against median(generation) - median(snapshots),
// the generation without history. Exits 1 when it is 5 % or more. The first
// snapshot of the project (every file hashed once) is reported on its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "projects/history.hpp"
#include "support/app_runner.hpp"
#include "support/chat_server.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vintrel;
using namespace vintrel::test;

namespace {

constexpr int ROUNDS = 10;
constexpr int FILES = 2000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  ChatServer server;
  const std::string providers = "benchprov:\n  name: Bench\n  base_url: " + server.base_url() +
                                "\n  model: bench-model\n  cost_input: 0.15\n  cost_output: 0.6\n";
  App app(AppOptions{.env = {{"PIP_NO_INDEX", "1"}, {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}},
                     .files = {{"config/providers.yaml", providers}}});
  {
    WsClient ws(app.port());
    ws.send_json({{"command", "skeleton"}, {"name", "big"}});
    ws.recv_until("DONE_SKELETON", std::chrono::seconds(300));
  }
  const fs::path project = app.projects_dir() / "big";
  const fs::path repository = history_repository_path(app.projects_dir(), "big");
  write_file(project / "requirements.txt", "");
  int made = 0;
  for (int folder = 0; made < FILES - 5; ++folder) {
    const fs::path dir = project / ("pkg" + std::to_string(folder));
    fs::create_directories(dir);
    for (int i = 0; i < 50 && made < FILES - 5; ++i, ++made)
      write_file(dir / ("module" + std::to_string(i) + ".py"),
                 "# module " + std::to_string(made) + "\n" + std::string(200, 'x') + "\n");
  }

  auto start = Clock::now();
  record_outside_changes(repository, project);
  const double first_snapshot = ms_since(start);

  std::vector<double> generations, snapshots;
  for (int round = 0; round < ROUNDS; ++round) {
    server.push(ChatAnswer::completion_json(
        {{"project_name", "big"},
         {"files", {{"main.py", "print(" + std::to_string(round) + ")\n"}}},
         {"requirements", json::array()}}));
    WsClient ws(app.port());
    start = Clock::now();
    ws.send_json({{"command", "generate"}, {"project", "big"}, {"prompt", "round " + std::to_string(round)}});
    ws.recv_until("DONE_GENERATION", std::chrono::seconds(300));
    generations.push_back(ms_since(start));

    // The same two snapshots alone, each finding one changed file.
    write_file(project / "pkg0" / "module0.py", "# outside " + std::to_string(round) + "\n");
    start = Clock::now();
    record_outside_changes(repository, project);
    write_file(project / "main.py", "print('snapshot " + std::to_string(round) + "')\n");
    EntryInfo info;
    info.kind = "generate";
    info.prompt = "bench";
    record_entry(repository, project, info);
    snapshots.push_back(ms_since(start));
  }

  const double generation = median(generations);
  const double snapshot = median(snapshots);
  const double without_history = generation - snapshot;
  const double ratio = snapshot / without_history;
  std::printf("project of %d files; first snapshot %.1f ms\n", FILES, first_snapshot);
  std::printf("generation %.1f ms (median of %d), two snapshots %.2f ms, generation without history %.1f ms\n",
              generation, ROUNDS, snapshot, without_history);
  std::printf("history cost: %.2f %% of a generation (target < 5 %%)\n", ratio * 100.0);
  return ratio < 0.05 ? 0 : 1;
}
