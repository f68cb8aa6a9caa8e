// Soak: mixed work for a long time (an hour by default) on one program:
// generations with the stand-in model service, runs with output (each
// followed by an attached viewer), saves, a look at the history and a
// restore, in a loop. The work is paced like a busy user's: one round starts
// every `pace` seconds (2 by default; a round that takes longer is followed
// by the next at once), so the figures compare like with like across the
// hour instead of measuring how fast the machine is at each moment. Every
// minute it prints the program's resident memory, its open descriptors, the
// size of the history folder and the operations done so far; at the end,
// the growth of resident memory per minute over the second half (after the
// warm-up), by least squares.
//
//   bench_soak [minutes=60] [pace_seconds=2]
//
// Exits 1 when an operation fails or the program ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <algorithm>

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
  const double pace = argc > 2 ? std::atof(argv[2]) : 2.0;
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
  std::vector<std::pair<double, double>> rss_by_minute;
  const auto start = Clock::now();
  auto next_report = start;
  auto next_round = start;
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pace));
  int minute = 0;
  auto report = [&] {
    const long rss = app.resident_kib();
    rss_by_minute.emplace_back(minute, static_cast<double>(rss));
    std::printf("%6d  %7ld  %3zu  %11ju  %11ld  %4ld  %5ld  %5ld  %8ld\n", minute, rss, fd_count(app.pid()),
                folder_bytes(app.base_dir() / "history") / 1024, generations, runs, lines, saves, restores);
    std::fflush(stdout);
  };
  for (long round = 0; Clock::now() - start < std::chrono::minutes(minutes); ++round) {
    for (;;) {  // the figures when a minute is up, then the next round when its time comes
      const auto now = Clock::now();
      if (now >= next_report) {
        report();
        ++minute;
        next_report += std::chrono::minutes(1);
      } else if (now >= next_round) {
        break;
      } else {
        std::this_thread::sleep_until(std::min(next_round, next_report));
      }
    }
    next_round = std::max(next_round + step, Clock::now());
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
    if (round % 10 == 0 && !entries.empty()) {  // now and then the page of older entries too
      const std::string last = entries.back()["id"];
      const auto older = http_request(app.port(), "GET", "/api/projects/soak/history?before=" + last);
      if (older.status != 200) fail("older history: " + older.body);
    }
    if (entries.size() >= 2) {
      const std::string id = entries[1]["id"];
      const auto restored = http_request(app.port(), "POST", "/api/projects/soak/history/" + id + "/restore", "");
      if (restored.status != 200) fail("restore: " + restored.body);
      ++restores;
    }
  }
  report();
  // Growth after the warm-up: the slope of the second half's minutes.
  std::vector<std::pair<double, double>> tail(rss_by_minute.begin() + static_cast<long>(rss_by_minute.size() / 2),
                                              rss_by_minute.end());
  if (tail.size() >= 2) {
    double mx = 0, my = 0;
    for (const auto& [x, y] : tail) mx += x, my += y;
    mx /= static_cast<double>(tail.size());
    my /= static_cast<double>(tail.size());
    double sxy = 0, sxx = 0;
    for (const auto& [x, y] : tail) sxy += (x - mx) * (y - my), sxx += (x - mx) * (x - mx);
    std::printf("resident memory slope over minutes %.0f-%.0f: %.1f KiB/minute\n", tail.front().first,
                tail.back().first, sxx > 0 ? sxy / sxx : 0.0);
  }
  return 0;
}
