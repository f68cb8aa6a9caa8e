// Running and stopping a project's program through the real executable.
// Projects are made directly on disk: a main.py written by the test and a
// .venv whose bin/python is a link to the machine's interpreter.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

// Leaving out main_py or the environment gives the projects that the server has to refuse. Making
// the link throws if it already exists, so each name can be made only once per App.
fs::path make_project(App& app, const std::string& name, const std::optional<std::string>& main_py,
                      bool with_venv = true) {
  const fs::path dir = app.projects_dir() / name;
  fs::create_directories(dir);
  if (main_py) write_file(dir / "main.py", *main_py);
  if (with_venv) {
    fs::create_directories(dir / ".venv" / "bin");
    fs::create_symlink(real_python(), dir / ".venv" / "bin" / "python");
  }
  return dir;
}

json run_cmd(const std::string& project) { return json{{"command", "run"}, {"project", project}}; }
json stop_cmd(const std::string& project) { return json{{"command", "stop"}, {"project", project}}; }

// The status check does not end the test. If the reply has no "log" entry, at() throws and the
// test fails there. The name goes into the path, so it is encoded first.
std::string last_log(App& app, const std::string& name) {
  auto r = http_request(app.port(), "GET", "/api/projects/" + url_encode(name) + "/last_log");
  EXPECT_EQ(r.status, 200);
  return r.body_json().at("log").get<std::string>();
}

// Messages of the project log, without their time stamps.
Strings project_log(const fs::path& project) {
  Strings msgs;
  std::istringstream in(read_file(project / "vintrel.log"));
  // The time stamp fills positions 1 to 19, so the closing bracket is at 20, a space at 21 and the
  // message starts at 22. Lines of any other shape, or with nothing after the stamp, are skipped
  // without a failure.
  for (std::string line; std::getline(in, line);) {
    // "[YYYY-MM-DD HH:MM:SS] message"
    if (line.size() > 22 && line[0] == '[' && line[20] == ']') msgs.push_back(line.substr(22));
  }
  return msgs;
}

// Waits until `message` arrives on `ws`; gives everything received up to it.
Strings recv_through(WsClient& ws, const std::string& message, std::chrono::milliseconds timeout = 30s) {
  return ws.recv_until(message, timeout);
}

// Signal 0 delivers nothing and only asks whether the pid exists. A process that has ended but has
// not been reaped still answers, so its state letter is read as well and Z counts as dead.
bool pid_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The stat line looks like "1234 (python) S 1 ...". The name in parentheses may itself hold a
  // parenthesis, so the last one is searched for, and the state letter stands two places after it.
  // If the process vanishes before the file is read, the line is empty and this call still says
  // alive; a caller that polls gets the right answer on its next try.
  auto close = line.rfind(')');
  return close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z';
}

// The condition is called many times, so it must bear repeating. The limit is checked between
// calls and does not interrupt one that blocks.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the limit, so that a condition that came true during the final sleep still
  // counts.
  return done();
}

pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  // The file may be missing or still empty while the program starts. Each try opens a new stream,
  // because one that has failed stays failed. After ten seconds without a number the result is 0,
  // so callers must check it before use: kill() takes pid 0 to mean the caller's own process
  // group.
  wait_until([&] { return (std::ifstream(file) >> pid) && pid > 0; }, 10s);
  return pid;
}

// A program that prints its pid, then "started", then sleeps.
std::string sleeper(const std::string& extra = "") {
  // The extra code runs after the imports and must end with a line break. The pid file is written
  // before "started" is printed, so a test that has seen that message can read the pid.
  return "import os, sys, time\n" + extra +
         "open('program.pid', 'w').write(str(os.getpid()))\n"
         "print('started')\n"
         "time.sleep(60)\n";
}

}  // namespace

TEST(Run, ForwardsBothStreamsLineByLine) {
  App app;
  // Pauses between the writes make the arrival order the write order.
  const fs::path dir = make_project(app, "Streams", std::string(R"PY(
import sys, time
def out(s): sys.stdout.write(s); time.sleep(0.05)
def err(s): sys.stderr.write(s); time.sleep(0.05)
out("first line\n")
err("an error line\n")
out("\n   \n\t\n")
out("windows line\r\n")
sys.stdout.buffer.write(b"bad \xff\xfe bytes\n"); time.sleep(0.05)
err("    indented trace line\n")
out("\u00e9t\u00e9 \U0001F600 \u2003\n")
err("carriage\rreturn\n")
out("no line break at the end")
sys.exit(3)
)PY"));
  WsClient ws(app.port());
  ws.send_json(run_cmd("Streams"));
  // Lines that are blank after trimming send nothing, so the three blank ones leave no trace here.
  // White space is cut at both ends, including the "\r" of a Windows line end and the wide space
  // U+2003, but a "\r" inside a line stays. Each invalid byte becomes one U+FFFD, and the last
  // line counts even without a line break.
  const Strings expected{"▶️ Running Streams...",
                         "[OUT] first line",
                         "[ERR] an error line",
                         "[OUT] windows line",
                         "[OUT] bad \uFFFD\uFFFD bytes",
                         "[ERR] indented trace line",
                         "[OUT] \u00e9t\u00e9 \U0001F600",
                         "[ERR] carriage\rreturn",
                         "[OUT] no line break at the end",
                         "⏹️ Process exited with code 3",
                         "PROCESS_STOPPED"};
  EXPECT_EQ(recv_through(ws, "PROCESS_STOPPED"), expected);

  std::string run_log;
  // Takes indexes 1 to 8 of the 11 messages, which are the output lines. The opening message, the
  // exit message and the marker are not part of the run log, which ends with its own exit line
  // instead.
  for (std::size_t i = 1; i + 2 < expected.size(); ++i) run_log += expected[i] + "\n";
  run_log += "Exit code: 3\n";
  EXPECT_EQ(last_log(app, "Streams"), run_log);

  // Every message of the run, the marker aside, is in the project log.
  const Strings logged = project_log(dir);
  // Stops here if the log is too short, since front() and back() need a list that is not empty.
  ASSERT_GE(logged.size(), 3u);
  EXPECT_EQ(logged.front(), "▶️ Running Streams...");
  EXPECT_EQ(logged.back(), "⏹️ Process exited with code 3");
  const std::string log_text = read_file(dir / "vintrel.log");
  // Searches for each message with the bracket before it and the line break after it, so a message
  // that was cut short or had text added would not match.
  for (std::size_t i = 0; i + 1 < expected.size(); ++i)
    EXPECT_NE(log_text.find("] " + expected[i] + "\n"), std::string::npos) << expected[i];
}

TEST(Run, EnvironmentArgumentsAndFolder) {
  // The program's PATH is the environment's folder, then Vintrel's own PATH
  // (the test's, which the program is told to compare with).
  const char* path = std::getenv("PATH");
  App app({.env = {{"VINTREL_TEST_PATH_TAIL", path ? path : ""}}});
  make_project(app, "My Env", std::string(R"PY(
import os, sys
print("argv=" + repr(sys.argv))
print("cwd=" + os.getcwd())
print("unbuffered=" + os.environ.get("PYTHONUNBUFFERED", "<none>"))
print("path0=" + os.environ["PATH"].split(os.pathsep)[0])
print("path_rest_kept=" + str(os.environ["PATH"].endswith(os.pathsep + os.environ["VINTREL_TEST_PATH_TAIL"])))
)PY"));
  WsClient ws(app.port());
  ws.send_json(run_cmd("My Env"));
  const Strings got = recv_through(ws, "PROCESS_STOPPED");
  const std::string project = (app.projects_dir() / "My Env").string();
  // The working folder is compared in canonical form because getcwd() gives a path with links
  // resolved. The script argument and the first PATH entry are expected exactly as the projects
  // folder spells them.
  const Strings expected{"▶️ Running My Env...",
                         "[OUT] argv=['" + project + "/main.py']",
                         "[OUT] cwd=" + fs::canonical(project).string(),
                         "[OUT] unbuffered=1",
                         "[OUT] path0=" + project + "/.venv/bin",
                         "[OUT] path_rest_kept=True",
                         "⏹️ Process exited with code 0",
                         "PROCESS_STOPPED"};
  EXPECT_EQ(got, expected);
}

TEST(Run, BlankOutputVeryLongLineAndRunLogReset) {
  App app;
  // The text holds only line breaks and spaces, and print adds one more break, so the run has
  // output but no output message.
  make_project(app, "Blank", std::string("print('\\n\\n   \\n')\n"));
  make_project(app, "Long", std::string("print('x' * 200000)\nprint('after')\n"));
  WsClient ws(app.port());

  ws.send_json(run_cmd("Blank"));
  EXPECT_EQ(recv_through(ws, "PROCESS_STOPPED"),
            (Strings{"▶️ Running Blank...", "⏹️ Process exited with code 0", "PROCESS_STOPPED"}));
  EXPECT_EQ(last_log(app, "Blank"), "Exit code: 0\n");

  // A line longer than the reading limit arrives in pieces, all of it, and
  // the reading goes on after it.
  ws.send_json(run_cmd("Long"));
  const Strings got = recv_through(ws, "PROCESS_STOPPED");
  // The least possible is the opening message, one piece, "after", the exit message and the
  // marker. The indexes counted from the end below rely on this.
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got.front(), "▶️ Running Long...");
  std::string joined;
  std::size_t pieces = 0;
  // Stops before the last three messages, which are "after", the exit message and the marker, so
  // everything visited is a piece of the long line.
  for (std::size_t i = 1; i + 3 < got.size(); ++i) {
    ASSERT_EQ(got[i].rfind("[OUT] ", 0), 0u) << got[i].substr(0, 40);
    // The 6 is the length of "[OUT] ", so the limit of 65,536 bytes applies to the text alone.
    // 200,000 characters therefore need at least four pieces.
    EXPECT_LE(got[i].size() - 6, 64u * 1024);
    joined += got[i].substr(6);
    ++pieces;
  }
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(joined, std::string(200000, 'x'));
  EXPECT_EQ(got[got.size() - 3], "[OUT] after");
  EXPECT_EQ(got[got.size() - 2], "⏹️ Process exited with code 0");

  // A refused run empties the run log of its project.
  fs::remove(app.projects_dir() / "Long" / "main.py");
  ws.send_json(run_cmd("Long"));
  // A refusal comes before the opening message but still sends the marker, so a client waiting for
  // the end of the run is released.
  EXPECT_EQ(recv_through(ws, "PROCESS_STOPPED"), (Strings{"❌ Error: main.py not found.", "PROCESS_STOPPED"}));
  EXPECT_EQ(last_log(app, "Long"), "");
}

TEST(Run, RefusalsAndFailures) {
  App app;
  make_project(app, "NoVenv", std::string("print(1)\n"), /*with_venv=*/false);
  const fs::path bad = make_project(app, "BadPython", std::string("print(1)\n"), /*with_venv=*/false);
  fs::create_directories(bad / ".venv" / "bin");
  write_file(bad / ".venv" / "bin" / "python", "not a program\n");
  // The file exists, so the check for an interpreter passes, but without an execute bit it cannot
  // be started. That leads to the failure after the opening message, not to the refusal.
  fs::permissions(bad / ".venv" / "bin" / "python", fs::perms::owner_read | fs::perms::owner_write);
  WsClient ws(app.port());

  ws.send_json(run_cmd("NoVenv"));
  EXPECT_EQ(recv_through(ws, "PROCESS_STOPPED"),
            (Strings{"❌ Error: Virtualenv python not found.", "PROCESS_STOPPED"}));

  ws.send_json(run_cmd("BadPython"));
  const std::string python = (bad / ".venv" / "bin" / "python").string();
  EXPECT_EQ(recv_through(ws, "PROCESS_STOPPED"),
            (Strings{"▶️ Running BadPython...", "❌ Execution Exception: cannot start " + python + ": Permission denied",
                     "PROCESS_STOPPED"}));
  // No program ran, so there is no exit line in the run log either.
  EXPECT_EQ(last_log(app, "BadPython"), "");
  EXPECT_EQ(project_log(bad).back(), "❌ Execution Exception: cannot start " + python + ": Permission denied");

  // A name that breaks the rule: refused before anything is sent, no marker.
  ws.send_json(run_cmd("../escape"));
  // No marker will come, so the test collects whatever arrives within a fixed time instead of
  // waiting for a given message.
  EXPECT_EQ(ws.drain(1500ms), (Strings{"❌ BACKEND ERROR: Access denied"}));

  // A project without a folder: the first message reaches the client, then
  // writing the project log fails; no marker.
  ws.send_json(run_cmd("Ghost"));
  const Strings ghost = ws.drain(1500ms);
  ASSERT_EQ(ghost.size(), 2u);
  EXPECT_EQ(ghost[0], "❌ Error: main.py not found.");
  // Only the start is compared, as the rest is the text of the underlying error.
  EXPECT_EQ(ghost[1].rfind("❌ BACKEND ERROR: ", 0), 0u) << ghost[1];
  // The failed log write must not leave a new project folder behind.
  EXPECT_FALSE(fs::exists(app.projects_dir() / "Ghost"));

  ws.send_json(stop_cmd("Never Ran"));
  EXPECT_EQ(recv_through(ws, "PROCESS_STOPPED"),
            (Strings{"⚠️ Project is not currently running.", "PROCESS_STOPPED"}));
}

TEST(Stop, FromAnotherConnectionEndsTheProgramAndItsChildren) {
  App app;
  const fs::path dir = make_project(app, "Spawner", std::string(R"PY(
import os, subprocess, sys, time
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
open("grandchild.pid", "w").write(str(child.pid))
print("started")
time.sleep(60)
)PY"));
  WsClient runner(app.port());
  runner.send_json(run_cmd("Spawner"));
  EXPECT_EQ(recv_through(runner, "[OUT] started"), (Strings{"▶️ Running Spawner...", "[OUT] started"}));
  // The program writes this file before it prints "started", so the number is there by now.
  const pid_t grandchild = read_pid(dir / "grandchild.pid");
  ASSERT_GT(grandchild, 0);

  // The running connection is busy; the stop comes over a second one and is
  // handled at once.
  WsClient stopper(app.port());
  const auto t0 = std::chrono::steady_clock::now();
  stopper.send_json(stop_cmd("Spawner"));
  EXPECT_EQ(recv_through(stopper, "PROCESS_STOPPED", 10s),
            (Strings{"🛑 Stopping 'Spawner'...", "✅ Process stopped.", "PROCESS_STOPPED"}));
  // A program that obeys the termination signal must not cost the client the five seconds that a
  // stubborn one does.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // A negative code is the number of the signal that ended the program, here 15 for SIGTERM.
  EXPECT_EQ(recv_through(runner, "PROCESS_STOPPED", 10s),
            (Strings{"⏹️ Process exited with code -15", "PROCESS_STOPPED"}));
  // The sleep lasts 60 seconds, so a grandchild gone within three was ended by the stop. Its end
  // is polled for because it need not coincide with the end of the run.
  EXPECT_TRUE(wait_until([&] { return !pid_alive(grandchild); }, 3s));
  EXPECT_EQ(last_log(app, "Spawner"), "[OUT] started\nExit code: -15\n");

  // Stop messages reach the client only, not the project log.
  const Strings logged = project_log(dir);
  EXPECT_EQ(logged, (Strings{"▶️ Running Spawner...", "[OUT] started", "⏹️ Process exited with code -15"}));

  stopper.send_json(stop_cmd("Spawner"));
  EXPECT_EQ(recv_through(stopper, "PROCESS_STOPPED"),
            (Strings{"⚠️ Project is not currently running.", "PROCESS_STOPPED"}));
}

TEST(Stop, ProgramThatEndedLeavingAChildBehind) {
  // main.py exits at once; the program it started keeps the output open, so
  // the run goes on. A stop finds the program ended and still ends the rest.
  App app;
  const fs::path dir = make_project(app, "Leaver", std::string(R"PY(
import subprocess, sys
child = subprocess.Popen([sys.executable, "-c", "import time; print('helper up', flush=True); time.sleep(60)"])
open("helper.pid", "w").write(str(child.pid))
)PY"));
  WsClient runner(app.port());
  runner.send_json(run_cmd("Leaver"));
  EXPECT_EQ(recv_through(runner, "[OUT] helper up"), (Strings{"▶️ Running Leaver...", "[OUT] helper up"}));
  // The helper may print before main.py has written this file, so the wait inside read_pid matters
  // here.
  const pid_t helper = read_pid(dir / "helper.pid");
  ASSERT_GT(helper, 0);
  WsClient stopper(app.port());
  stopper.send_json(stop_cmd("Leaver"));
  EXPECT_EQ(recv_through(stopper, "PROCESS_STOPPED", 10s),
            (Strings{"⚠️ Project already stopped.", "PROCESS_STOPPED"}));
  // The code is that of main.py, which had ended normally, and not of the helper that the stop
  // ended.
  EXPECT_EQ(recv_through(runner, "PROCESS_STOPPED", 10s),
            (Strings{"⏹️ Process exited with code 0", "PROCESS_STOPPED"}));
  EXPECT_TRUE(wait_until([&] { return !pid_alive(helper); }, 3s));
}

TEST(Stop, ProgramIgnoringTerminationIsKilledAfterFiveSeconds) {
  App app;
  make_project(app, "Stubborn", std::string(R"PY(
import signal, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
print("ignoring")
time.sleep(60)
)PY"));
  WsClient runner(app.port());
  runner.send_json(run_cmd("Stubborn"));
  // The program prints this after it has set the signal to be ignored. A stop sent earlier could
  // end it with SIGTERM and the test would measure nothing.
  recv_through(runner, "[OUT] ignoring");
  WsClient stopper(app.port());
  const auto t0 = std::chrono::steady_clock::now();
  stopper.send_json(stop_cmd("Stubborn"));
  EXPECT_EQ(recv_through(stopper, "PROCESS_STOPPED", 15s),
            (Strings{"🛑 Stopping 'Stubborn'...", "✅ Process stopped.", "PROCESS_STOPPED"}));
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the program was given its time to end, with 100 ms of slack for the
  // clock. The upper bound shows that the wait is not much longer than that.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(recv_through(runner, "PROCESS_STOPPED", 10s),
            (Strings{"⏹️ Process exited with code -9", "PROCESS_STOPPED"}));
  EXPECT_EQ(last_log(app, "Stubborn"), "[OUT] ignoring\nExit code: -9\n");
}

TEST(Run, ClientThatLeavesDoesNotEndTheRun) {
  App app;
  const fs::path dir = make_project(app, "Ticker", std::string(R"PY(
import time
i = 0
while True:
    print("tick", i); i += 1; time.sleep(0.05)
)PY"));
  {
    WsClient runner(app.port());
    runner.send_json(run_cmd("Ticker"));
    recv_through(runner, "[OUT] tick 0");
    // Closed while the program is still printing, so later lines have no client to go to.
    runner.close();
  }
  // The program goes on and its lines are still recorded.
  EXPECT_TRUE(wait_until([&] { return read_file(dir / "vintrel.log").find("] [OUT] tick 10\n") != std::string::npos; },
                         15s));
  WsClient stopper(app.port());
  stopper.send_json(stop_cmd("Ticker"));
  EXPECT_EQ(recv_through(stopper, "PROCESS_STOPPED", 10s),
            (Strings{"🛑 Stopping 'Ticker'...", "✅ Process stopped.", "PROCESS_STOPPED"}));
  // No connection follows this run any more, so its end is found by polling the run log for the
  // exit line.
  EXPECT_TRUE(wait_until([&] { return last_log(app, "Ticker").ends_with("Exit code: -15\n"); }, 10s));
  const std::string run_log = last_log(app, "Ticker");
  // The log must still begin with the first two ticks, and below it must hold one printed after
  // the client had left.
  EXPECT_EQ(run_log.rfind("[OUT] tick 0\n[OUT] tick 1\n", 0), 0u);
  EXPECT_NE(run_log.find("[OUT] tick 10\n"), std::string::npos);
  EXPECT_EQ(project_log(dir).back(), "⏹️ Process exited with code -15");
}

TEST(Run, ShutdownStopsRunningPrograms) {
  App app;
  const fs::path dir = make_project(app, "Left Running", sleeper());
  WsClient runner(app.port());
  runner.send_json(run_cmd("Left Running"));
  recv_through(runner, "[OUT] started");
  const pid_t program = read_pid(dir / "program.pid");
  ASSERT_GT(program, 0);
  const auto t0 = std::chrono::steady_clock::now();
  // The server must end by itself with status 0 although a program is still running. Its error
  // output is shown if it does not.
  EXPECT_EQ(app.stop(SIGINT, 10s), 0) << ::testing::PrintToString(app.stderr_lines());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 7s);
  // The program would sleep for 60 seconds, so its absence now means that the shutdown ended it.
  EXPECT_TRUE(wait_until([&] { return !pid_alive(program); }, 3s));
}
