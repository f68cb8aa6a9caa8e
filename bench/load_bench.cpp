// Load: 100 WebSocket clients each run a program of 2,000 lines at the same
// time while other clients request the project list without pause, all on
// loopback. The baseline, measured in the same run, is one client running the
// same program on an idle server and the list route on an idle server.
//
// Prints lines lost, first-line latency (command sent to first output line
// received) and list-route latency as p50/p99 and as ratios to the idle
// baseline, resident memory before, at peak and after, and open descriptors
// before and after. Exits 1 when a line is lost or arrives out of order, when
// a run does not end with "PROCESS_STOPPED", or when the descriptors do not
// return to their count before the load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/app_runner.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vintrel;
using namespace vintrel::test;

namespace {

constexpr int CLIENTS = 100;
constexpr int LINES = 2000;
constexpr int LIST_CLIENTS = 4;
constexpr auto RUN_LIMIT = std::chrono::minutes(5);

constexpr const char* PROGRAM = R"PY(
for i in range(2000):
    print("line", i)
)PY";


std::size_t fd_count(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct RunResult {
  double first_line_ms = -1;
  int lines = 0;
  bool in_order = true;
  bool stopped = false;
};

// One client: runs the project and reads until PROCESS_STOPPED, checking
// that lines 0..1999 arrive each once and in order.
RunResult run_project(unsigned short port, const std::string& project) {
  RunResult r;
  WsClient ws(port);
  const auto t0 = Clock::now();
  ws.send_json(json{{"command", "run"}, {"project", project}});
  const auto deadline = t0 + RUN_LIMIT;
  while (Clock::now() < deadline) {
    auto m = ws.recv(std::chrono::seconds(60));
    if (!m) break;
    if (*m == "PROCESS_STOPPED") {
      r.stopped = true;
      break;
    }
    if (m->rfind("[OUT] line ", 0) != 0) continue;
    if (r.lines == 0) r.first_line_ms = ms_since(t0);
    if (*m != "[OUT] line " + std::to_string(r.lines)) r.in_order = false;
    ++r.lines;
  }
  return r;
}

double list_once(unsigned short port) {
  const auto t0 = Clock::now();
  const auto res = http_request(port, "GET", "/api/projects");
  if (res.status != 200) throw std::runtime_error("list route answered " + std::to_string(res.status));
  return ms_since(t0);
}

}  // namespace

int main() {
  const std::string& python = real_python();
  App app;
  const pid_t pid = app.pid();
  for (int i = 0; i < CLIENTS; ++i) {
    const fs::path dir = app.projects_dir() / ("load" + std::to_string(i));
    fs::create_directories(dir / ".venv" / "bin");
    fs::create_symlink(python, dir / ".venv" / "bin" / "python");
    write_file(dir / "main.py", PROGRAM);
    write_file(dir / "vintrel.json", "{\"total_cost\": 0.0}");
  }

  // Baseline on the idle server (after a warm-up run of each kind).
  run_project(app.port(), "load0");
  list_once(app.port());
  std::vector<double> idle_first, idle_list;
  for (int i = 0; i < 5; ++i) idle_first.push_back(run_project(app.port(), "load" + std::to_string(i)).first_line_ms);
  for (int i = 0; i < 20; ++i) idle_list.push_back(list_once(app.port()));

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_before = app.resident_kib();
  const std::size_t fds_before = fd_count(pid);

  std::atomic<bool> done{false};
  std::atomic<long> rss_peak{rss_before};
  std::thread sampler([&] {
    while (!done) {
      rss_peak = std::max(rss_peak.load(), app.resident_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::mutex list_mutex;
  std::vector<double> loaded_list;
  std::atomic<int> list_failures{0};
  std::vector<std::thread> listers;
  for (int i = 0; i < LIST_CLIENTS; ++i)
    listers.emplace_back([&] {
      while (!done) {
        try {
          const double ms = list_once(app.port());
          std::lock_guard lock(list_mutex);
          loaded_list.push_back(ms);
        } catch (const std::exception&) {
          ++list_failures;
        }
      }
    });

  std::vector<RunResult> results(CLIENTS);
  std::vector<std::thread> clients;
  const auto load_start = Clock::now();
  for (int i = 0; i < CLIENTS; ++i)
    clients.emplace_back([&, i] {
      try {
        results[i] = run_project(app.port(), "load" + std::to_string(i));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "client %d: %s\n", i, e.what());
      }
    });
  for (auto& t : clients) t.join();
  const double load_seconds = ms_since(load_start) / 1000.0;
  done = true;
  for (auto& t : listers) t.join();
  sampler.join();

  // Everything closed on the client side; give the server a moment to notice.
  std::size_t fds_after = fd_count(pid);
  for (int i = 0; i < 50 && fds_after != fds_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fds_after = fd_count(pid);
  }
  const long rss_after = app.resident_kib();

  long lost = 0;
  int out_of_order = 0, not_stopped = 0;
  std::vector<double> first;
  for (const auto& r : results) {
    lost += LINES - r.lines;
    out_of_order += r.in_order ? 0 : 1;
    not_stopped += r.stopped ? 0 : 1;
    if (r.first_line_ms >= 0) first.push_back(r.first_line_ms);
  }
  const double idle_first_p50 = percentile(idle_first, 50), idle_list_p50 = percentile(idle_list, 50);
  const double first_p50 = percentile(first, 50), first_p99 = percentile(first, 99);
  const double list_p50 = percentile(loaded_list, 50), list_p99 = percentile(loaded_list, 99);

  std::printf("%d clients x %d lines in %.2f s, %d list clients (%zu requests, %d failed)\n", CLIENTS, LINES,
              load_seconds, LIST_CLIENTS, loaded_list.size(), list_failures.load());
  std::printf("lines lost: %ld; runs with lines out of order: %d; runs without PROCESS_STOPPED: %d\n", lost,
              out_of_order, not_stopped);
  std::printf("first-line latency: idle p50 %.1f ms; under load p50 %.1f ms (%.1fx), p99 %.1f ms (%.1fx)\n",
              idle_first_p50, first_p50, first_p50 / idle_first_p50, first_p99, first_p99 / idle_first_p50);
  std::printf("list route latency: idle p50 %.2f ms; under load p50 %.2f ms (%.1fx), p99 %.2f ms (%.1fx)\n",
              idle_list_p50, list_p50, list_p50 / idle_list_p50, list_p99, list_p99 / idle_list_p50);
  std::printf("resident memory: before %ld KiB, peak %ld KiB, after %ld KiB\n", rss_before, rss_peak.load(),
              rss_after);
  std::printf("open descriptors: before %zu, after %zu\n", fds_before, fds_after);

  bool ok = true;
  if (lost != 0 || out_of_order != 0 || not_stopped != 0) {
    std::printf("FAIL: every run must deliver its 2,000 lines in order and end with PROCESS_STOPPED\n");
    ok = false;
  }
  if (list_failures != 0) {
    std::printf("FAIL: list requests failed under load\n");
    ok = false;
  }
  if (fds_after != fds_before) {
    std::printf("FAIL: open descriptors did not return to their count before the load\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
