// Output forwarding of a running program: a Python program printing 200,000
// short lines, run through Vintrel until "PROCESS_STOPPED" with a WebSocket
// client reading every message, against the same program writing to
// /dev/null, in the same run. Also samples Vintrel's resident memory during a
// 50,000-line and a 200,000-line run: apart from the run log that it keeps in
// memory, it must not grow with the number of lines.
//
// Then runs a program printing 1,000,000 lines of about 100 bytes and reads
// Vintrel's resident memory once the run is over: the run log it keeps is
// bounded, so the figure must stay under 20 MB (it grew with the output
// before, to about 146 MB).
//
// Prints the figures; exits 1 when the time ratio is 1.5 or more, when the
// growth beyond the run log differs by more than 8 MiB between the 50,000-line
// and the 200,000-line run, or when the resident memory after the
// 1,000,000-line run is 20 MB or more.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/app_runner.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vintrel;
using namespace vintrel::test;

namespace {

constexpr const char* PROGRAM = R"PY(
import sys
n = int(sys.argv[1]) if len(sys.argv) > 1 else int(open("lines.txt").read())
for i in range(n):
    print("line", i)
)PY";

// About 100 bytes a line, as a chatty program's log lines.
constexpr const char* WIDE_PROGRAM = R"PY(
pad = "x" * 88
for i in range(int(open("lines.txt").read())):
    print("line %07d %s" % (i, pad))
)PY";


// The program alone, standard output to /dev/null, unbuffered as under Vintrel.
double run_alone(const std::string& python, const fs::path& script, int lines) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.push_back("PYTHONUNBUFFERED=1");
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string n = std::to_string(lines), s = script.string(), py = python;
  char* argv[] = {py.data(), s.data(), n.data(), nullptr};
  const auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, py.c_str(), &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
  int status;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct VintrelRun {
  double seconds = 0;
  long rss_before = 0, rss_peak = 0;
  std::size_t messages = 0;
  std::size_t run_log_bytes = 0;
};

// With `terminal`, as the page runs a program: input pipe, output as printed.
VintrelRun run_through_vintrel(App& app, const std::string& project, int lines, bool terminal = false) {
  write_file(app.projects_dir() / project / "lines.txt", std::to_string(lines));
  VintrelRun r;
  r.rss_before = app.resident_kib();
  std::atomic<bool> done{false};
  std::atomic<long> peak{r.rss_before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), app.resident_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  WsClient ws(app.port());
  const auto t0 = Clock::now();
  ws.send_json(json{{"command", "run"}, {"project", project}, {"terminal", terminal}});
  auto got = ws.recv_until("PROCESS_STOPPED", std::chrono::minutes(10));
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  sampler.join();
  r.rss_peak = peak;
  r.messages = got.size();
  auto res = http_request(app.port(), "GET", "/api/projects/" + project + "/last_log");
  r.run_log_bytes = res.body_json().at("log").get<std::string>().size();
  return r;
}

}  // namespace

int main() {
  const int LINES = 200000;
  const std::string python = real_python();
  App app;
  const fs::path dir = app.projects_dir() / "bench";
  fs::create_directories(dir / ".venv" / "bin");
  fs::create_symlink(python, dir / ".venv" / "bin" / "python");
  write_file(dir / "main.py", PROGRAM);

  // Warm-up: caches, page cache of the interpreter, the connection path.
  run_alone(python, dir / "main.py", 1000);
  run_through_vintrel(app, "bench", 1000);

  // The two sides alternate and each is taken at its best, so that load from
  // elsewhere on the machine blurs the ratio as little as possible.
  const VintrelRun small = run_through_vintrel(app, "bench", LINES / 4);
  const double alone1 = run_alone(python, dir / "main.py", LINES);
  const VintrelRun big = run_through_vintrel(app, "bench", LINES);
  const double alone2 = run_alone(python, dir / "main.py", LINES);
  const VintrelRun big2 = run_through_vintrel(app, "bench", LINES);
  const double alone3 = run_alone(python, dir / "main.py", LINES);
  const VintrelRun printed = run_through_vintrel(app, "bench", LINES, true);
  const double alone4 = run_alone(python, dir / "main.py", LINES);
  const VintrelRun printed2 = run_through_vintrel(app, "bench", LINES, true);
  const double alone = std::min({alone1, alone2, alone3, alone4});
  const double through = std::min(big.seconds, big2.seconds);
  const double through_printed = std::min(printed.seconds, printed2.seconds);
  const double ratio_printed = through_printed / alone;

  const double ratio = through / alone;
  const long growth_small = small.rss_peak - small.rss_before;
  const long growth_big = big.rss_peak - big.rss_before;
  const long beyond_small = growth_small - static_cast<long>(small.run_log_bytes / 1024);
  const long beyond_big = growth_big - static_cast<long>(big.run_log_bytes / 1024);

  std::printf("lines: %d, messages received: %zu\n", LINES, big.messages);
  std::printf("program alone (stdout to /dev/null): %.3f s (runs: %.3f, %.3f, %.3f, %.3f)\n", alone, alone1, alone2,
              alone3, alone4);
  std::printf("through Vintrel to PROCESS_STOPPED:  %.3f s (runs: %.3f, %.3f)\n", through, big.seconds,
              big2.seconds);
  std::printf("ratio: %.2f (target < 1.5)\n", ratio);
  std::printf("with a terminal (output as printed, %zu messages): %.3f s (runs: %.3f, %.3f), ratio %.2f (target < 1.5)\n",
              printed.messages, through_printed, printed.seconds, printed2.seconds, ratio_printed);
  std::printf("resident memory, %d lines: before %ld KiB, peak %ld KiB, growth %ld KiB, run log %zu KiB, beyond "
              "the run log %ld KiB\n",
              LINES / 4, small.rss_before, small.rss_peak, growth_small, small.run_log_bytes / 1024, beyond_small);
  std::printf("resident memory, %d lines: before %ld KiB, peak %ld KiB, growth %ld KiB, run log %zu KiB, beyond "
              "the run log %ld KiB\n",
              LINES, big.rss_before, big.rss_peak, growth_big, big.run_log_bytes / 1024, beyond_big);

  // A million wide lines: resident memory once the run is over (given a
  // moment to settle), and the peak during the run.
  const int MANY = 1000000;
  const fs::path wide = app.projects_dir() / "wide";
  fs::create_directories(wide / ".venv" / "bin");
  fs::create_symlink(python, wide / ".venv" / "bin" / "python");
  write_file(wide / "main.py", WIDE_PROGRAM);
  const VintrelRun many = run_through_vintrel(app, "wide", MANY);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_after_many = app.resident_kib();
  std::printf("resident memory, %d lines of ~100 bytes: before %ld KiB, peak %ld KiB, after the run %ld KiB "
              "(%.1f MB; target < 20 MB), run log kept %zu KiB, %.1f s\n",
              MANY, many.rss_before, many.rss_peak, rss_after_many, rss_after_many * 1024.0 / 1e6,
              many.run_log_bytes / 1024, many.seconds);

  bool ok = true;
  if (many.messages != static_cast<std::size_t>(MANY) + 3) {
    std::printf("FAIL: expected %d messages in the wide run, got %zu\n", MANY + 3, many.messages);
    ok = false;
  }
  if (rss_after_many * 1024.0 >= 20e6) {
    std::printf("FAIL: resident memory after %d lines is not under 20 MB\n", MANY);
    ok = false;
  }
  if (big.messages != static_cast<std::size_t>(LINES) + 3 || big2.messages != big.messages) {
    std::printf("FAIL: expected %d messages\n", LINES + 3);
    ok = false;
  }
  if (ratio >= 1.5 || ratio_printed >= 1.5) {
    std::printf("FAIL: ratio %.2f (%.2f with a terminal) is not under 1.5\n", ratio, ratio_printed);
    ok = false;
  }
  if (beyond_big - beyond_small > 8 * 1024) {
    std::printf("FAIL: memory beyond the run log grows with the number of lines\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
