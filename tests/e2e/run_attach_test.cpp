// Following a running program from other connections, the status route, and
// the bounds on what a run keeps: the run log in memory and the project log
// on disk. Against the real executable, with projects made directly on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "support/app_runner.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vintrel;
using namespace vintrel::test;
using Strings = std::vector<std::string>;

namespace {

fs::path make_project(App& app, const std::string& name, const std::string& main_py) {
  const fs::path dir = app.projects_dir() / name;
  fs::create_directories(dir / ".venv" / "bin");
  fs::create_symlink(real_python(), dir / ".venv" / "bin" / "python");
  write_file(dir / "main.py", main_py);
  return dir;
}

json cmd(const std::string& command, const std::string& project) {
  return json{{"command", command}, {"project", project}};
}

json status(App& app) {
  auto r = http_request(app.port(), "GET", "/api/status");
  EXPECT_EQ(r.status, 200);
  return r.body_json();
}

std::string last_log(App& app, const std::string& name) {
  auto r = http_request(app.port(), "GET", "/api/projects/" + url_encode(name) + "/last_log");
  EXPECT_EQ(r.status, 200);
  return r.body_json().at("log").get<std::string>();
}

// Writes a flag file the program waits for.
void make_flag(const fs::path& dir, const std::string& name) { write_file(dir / name, "1"); }

// A program that prints, then waits for the flag files the test writes.
constexpr const char* STEPPED = R"PY(
import os, sys, time
def wait(name):
    while not os.path.exists(name): time.sleep(0.02)
for i in range(3): print("early", i)
wait("go")
print("late line")
sys.stderr.write("late error\n")
wait("finish")
sys.exit(4)
)PY";

}  // namespace

TEST(Attach, SecondConnectionFollowsARunFromItsStartToItsEnd) {
  App app;
  const fs::path dir = make_project(app, "Stepped", STEPPED);
  const json idle = status(app);
  EXPECT_EQ(idle["version"], "1.0.0");
  EXPECT_EQ(idle["active_provider"], "openai-gpt5-mini");  // the registry's first provider
  EXPECT_TRUE(idle["active_model"].is_string());
  EXPECT_EQ(idle["running"], json::array());

  WsClient runner(app.port());
  runner.send_json(cmd("run", "Stepped"));
  runner.recv_until("[OUT] early 2", 20s);

  const json running = status(app)["running"];
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["project"], "Stepped");
  EXPECT_TRUE(std::regex_match(running[0]["started"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")))
      << running[0]["started"];

  // Two followers: one stays, one leaves before the run goes on.
  WsClient follower(app.port());
  follower.send_json(cmd("attach", "Stepped"));
  WsClient leaver(app.port());
  leaver.send_json(cmd("attach", "Stepped"));
  const Strings replay{"[OUT] early 0", "[OUT] early 1", "[OUT] early 2"};
  EXPECT_EQ(follower.recv_until("[OUT] early 2", 10s), replay);
  EXPECT_EQ(leaver.recv_until("[OUT] early 2", 10s), replay);
  leaver.close();
  std::this_thread::sleep_for(200ms);

  make_flag(dir, "go");
  EXPECT_EQ(runner.recv_until("[ERR] late error", 10s), (Strings{"[OUT] late line", "[ERR] late error"}));
  EXPECT_EQ(follower.recv_until("[ERR] late error", 10s), (Strings{"[OUT] late line", "[ERR] late error"}));

  make_flag(dir, "finish");
  EXPECT_EQ(runner.recv_until("PROCESS_STOPPED", 10s),
            (Strings{"⏹️ Process exited with code 4", "PROCESS_STOPPED"}));
  EXPECT_EQ(follower.recv_until("PROCESS_STOPPED", 10s),
            (Strings{"⏹️ Process exited with code 4", "PROCESS_STOPPED"}));
  EXPECT_EQ(follower.drain(300ms), Strings{});
  EXPECT_EQ(status(app)["running"], json::array());

  // The follower's connection stays usable, and attaching to a program that
  // has ended (or never ran) only says it is not running.
  follower.send_json(cmd("attach", "Stepped"));
  EXPECT_EQ(follower.recv_until("PROCESS_STOPPED", 5s), Strings{"PROCESS_STOPPED"});
  follower.send_json(cmd("attach", "Never run"));
  EXPECT_EQ(follower.recv_until("PROCESS_STOPPED", 5s), Strings{"PROCESS_STOPPED"});
  follower.send_json(json{{"command", "attach"}, {"project", ""}});  // guarded like the other rows
  EXPECT_EQ(follower.drain(300ms), Strings{});
  EXPECT_EQ(last_log(app, "Stepped"), "[OUT] early 0\n[OUT] early 1\n[OUT] early 2\n[OUT] late line\n"
                                      "[ERR] late error\nExit code: 4\n");
}

TEST(Attach, AnAttachedConnectionCanStopTheRun) {
  App app;
  make_project(app, "Sleeper", "import time\nprint('started', flush=True)\ntime.sleep(60)\n");
  WsClient runner(app.port());
  runner.send_json(cmd("run", "Sleeper"));
  runner.recv_until("[OUT] started", 20s);

  // Attach returns at once, so the same connection can send the stop.
  WsClient follower(app.port());
  follower.send_json(cmd("attach", "Sleeper"));
  EXPECT_EQ(follower.recv_until("[OUT] started", 10s), Strings{"[OUT] started"});
  follower.send_json(cmd("stop", "Sleeper"));
  Strings got = follower.recv_until("PROCESS_STOPPED", 10s);
  for (const auto& m : follower.recv_until("PROCESS_STOPPED", 10s)) got.push_back(m);
  // The stop's own messages and the run's end reach the follower; which of
  // the two PROCESS_STOPPED comes first depends on the stop's last step.
  const Strings expected_parts{"🛑 Stopping 'Sleeper'...", "✅ Process stopped.", "⏹️ Process exited with code -15"};
  for (const auto& part : expected_parts)
    EXPECT_NE(std::find(got.begin(), got.end(), part), got.end()) << part;
  EXPECT_EQ(std::count(got.begin(), got.end(), "PROCESS_STOPPED"), 2);
  EXPECT_EQ(runner.recv_until("PROCESS_STOPPED", 10s),
            (Strings{"⏹️ Process exited with code -15", "PROCESS_STOPPED"}));
  EXPECT_EQ(status(app)["running"], json::array());
}

TEST(RunMemory, LongOutputKeepsOnlyTheNewestRunLogAndRotatesTheProjectLog) {
  App app;
  // 120,000 lines of about 100 bytes: 12 MB of output, about 15 MB of project log.
  const fs::path dir = make_project(app, "Chatty", R"PY(
import os, time
pad = "x" * 88
for i in range(120000): print("line %06d %s" % (i, pad))
while not os.path.exists("finish"): time.sleep(0.02)
)PY");
  WsClient runner(app.port());
  runner.send_json(cmd("run", "Chatty"));
  const std::string last_line = "[OUT] line 119999 " + std::string(88, 'x');
  const Strings got = runner.recv_until(last_line, 180s);
  EXPECT_EQ(got.size(), 120001u);

  // A follower gets the notice of the lines let go, then the kept lines.
  WsClient follower(app.port());
  follower.send_json(cmd("attach", "Chatty"));
  const Strings replay = follower.recv_until(last_line, 30s);
  ASSERT_GE(replay.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(replay[0], m, std::regex("⚠️ (\\d+) earlier lines not shown"))) << replay[0];
  const std::size_t dropped = std::stoul(m[1]);
  EXPECT_EQ(dropped + replay.size() - 1, 120000u);
  EXPECT_EQ(replay[1], "[OUT] line " + std::to_string(1000000 + dropped).substr(1) + " " + std::string(88, 'x'));

  make_flag(dir, "finish");
  runner.recv_until("PROCESS_STOPPED", 30s);
  follower.recv_until("PROCESS_STOPPED", 30s);

  const std::string log = last_log(app, "Chatty");
  ASSERT_EQ(log.rfind("⚠️ ", 0), 0u);
  const std::size_t first_break = log.find('\n');
  const std::string kept = log.substr(first_break + 1);
  EXPECT_LE(kept.size(), 1024u * 1024u);
  EXPECT_GT(kept.size(), 1000u * 1024u);
  const std::string notice = log.substr(0, first_break);
  ASSERT_TRUE(std::regex_match(notice, m, std::regex("⚠️ (\\d+) earlier lines not shown"))) << notice;
  const std::size_t kept_lines = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\n'));
  EXPECT_EQ(std::stoul(m[1]) + kept_lines, 120001u);  // the output lines and "Exit code: 0"
  EXPECT_TRUE(kept.ends_with(last_line + "\nExit code: 0\n"));

  // The project log was rotated once: both parts within the limit, nothing lost.
  const auto size_now = fs::file_size(dir / "vintrel.log");
  ASSERT_TRUE(fs::exists(dir / "vintrel.log.1"));
  const auto size_before = fs::file_size(dir / "vintrel.log.1");
  EXPECT_LE(size_before, 10u * 1024 * 1024);
  EXPECT_GT(size_before, 9u * 1024 * 1024);
  EXPECT_LE(size_now, 10u * 1024 * 1024);
  const std::string older = read_file(dir / "vintrel.log.1");
  const std::string newer = read_file(dir / "vintrel.log");
  const std::size_t entries = static_cast<std::size_t>(std::count(older.begin(), older.end(), '\n') +
                                                       std::count(newer.begin(), newer.end(), '\n'));
  EXPECT_EQ(entries, 120002u);  // "▶️ Running Chatty...", the lines, the exit line
  EXPECT_NE(newer.find("⏹️ Process exited with code 0"), std::string::npos);
}
