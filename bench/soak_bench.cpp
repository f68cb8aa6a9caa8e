// Soak: mixed work for a long time (an hour by default) on one program:
// generations with the stand-in model service, runs with output (each
// followed by an attached viewer), saves and restores, in a loop. Every
// minute it prints the program's resident memory, its open descriptors, the
// size of the history folder and the operations done so far. Not in CI.
//
//   bench_soak [minutes=60]
//
// Exits 1 when an operation fails or the program ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/app_runner.hpp"
#include "support/chat_server.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vintrel;
using namespace vintrel::test;

namespace {

std::size_t fd_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

std::uintmax_t folder_bytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  ChatServer server;
  const std::string providers = "testprov:\n  name: Test Provider\n  base_url: " + server.base_url() +
                                "\n  model: test-model\n  cost_input: 0.15\n  cost_output: 0.6\n";
  App app(AppOptions{.env = {{"PIP_NO_INDEX", "1"}, {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}},
                     .files = {{"config/providers.yaml", providers}}});
  const std::string name = "soak";
  const fs::path dir = app.projects_dir() / name;
  fs::create_directories(dir / ".venv" / "bin");
  fs::create_symlink(real_python(), dir / ".venv" / "bin" / "python");
  write_file(dir / "main.py", "print('hello')\n");
  write_file(dir / "requirements.txt", "");

  std::printf("minute  rss_kib  fds  history_kib  generations  runs  lines  saves  restores\n");
  long generations = 0, runs = 0, saves = 0, restores = 0, lines = 0;
  const auto start = Clock::now();
  auto next_report = start;
  int minute = 0;
  for (long round = 0; Clock::now() - start < std::chrono::minutes(minutes); ++round) {
    if (Clock::now() >= next_report) {
      std::printf("%6d  %7ld  %3zu  %11ju  %11ld  %4ld  %5ld  %5ld  %8ld\n", minute, app.resident_kib(),
                  fd_count(app.pid()), folder_bytes(app.base_dir() / "history") / 1024, generations, runs, lines,
                  saves, restores);
      std::fflush(stdout);
      ++minute;
      next_report += std::chrono::minutes(1);
    }
    if (!app.running()) fail("the program ended");

    // A generation: a program printing 5,000 lines.
    const std::string program = "for i in range(5000):\n    print('round " + std::to_string(round) + " line', i)\n";
    server.push(ChatAnswer::completion_json(
        json{{"project_name", name}, {"files", {{"main.py", program}}}, {"requirements", json::array()}}));
    {
      WsClient ws(app.port());
      ws.send_json({{"command", "generate"}, {"project", name}, {"prompt", "round " + std::to_string(round)}});
      ws.recv_until("DONE_GENERATION", std::chrono::seconds(120));
      ++generations;
    }
    // A run with output, and a viewer attached to it.
    {
      WsClient runner(app.port());
      runner.send_json({{"command", "run"}, {"project", name}});
      WsClient viewer(app.port());
      viewer.send_json({{"command", "attach"}, {"project", name}});
      for (const auto& m : runner.recv_until("PROCESS_STOPPED", std::chrono::seconds(120)))
        if (m.rfind("[OUT] ", 0) == 0) ++lines;
      viewer.recv_until("PROCESS_STOPPED", std::chrono::seconds(120));
      ++runs;
    }
    // A save, then a restore of the entry before it.
    const auto saved = http_request(app.port(), "POST", "/api/projects/soak/save",
                                    json{{"file_path", "notes.txt"}, {"content", "round " + std::to_string(round)}}.dump());
    if (saved.status != 200) fail("save: " + saved.body);
    ++saves;
    const auto history = http_request(app.port(), "GET", "/api/projects/soak/history");
    if (history.status != 200) fail("history: " + history.body);
    const json entries = history.body_json();
    if (entries.size() >= 2) {
      const std::string id = entries[1]["id"];
      const auto restored = http_request(app.port(), "POST", "/api/projects/soak/history/" + id + "/restore", "");
      if (restored.status != 200) fail("restore: " + restored.body);
      ++restores;
    }
  }
  std::printf("%6d  %7ld  %3zu  %11ju  %11ld  %4ld  %5ld  %5ld  %8ld\n", minute, app.resident_kib(),
              fd_count(app.pid()), folder_bytes(app.base_dir() / "history") / 1024, generations, runs, lines, saves,
              restores);
  return 0;
}
