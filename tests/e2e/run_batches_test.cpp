// A program that floods both output streams: whatever the server gathers
// (several lines per pipe read, several WebSocket frames per socket write, one
// project-log append per read), every line arrives once, in its stream's
// order, in the client's messages, the run log and the project log. A client
// that sends "batch": true gets output lines joined by "\n"; other clients
// get exactly one message per line. Against the real executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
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

// Per stream and part; all four parts together stay within the run log's
// 1 MiB, so it holds every line.
constexpr int LINES = 12000;

// Two parts of LINES lines on each stream, written in large blocks so that
// one read brings many lines; between the parts the program waits for "go".
constexpr const char* FLOOD = R"PY(
import os, sys, time
n = int(open("lines.txt").read())
def flood(part):
    for start in range(0, n, 500):
        sys.stdout.write("".join("out %d %d\n" % (part, i) for i in range(start, start + 500)))
        sys.stderr.write("".join("err %d %d\n" % (part, i) for i in range(start, start + 500)))
flood(0)
while not os.path.exists("go"): time.sleep(0.02)
flood(1)
)PY";

fs::path make_project(App& app, const std::string& name) {
  const fs::path dir = app.projects_dir() / name;
  fs::create_directories(dir / ".venv" / "bin");
  fs::create_symlink(real_python(), dir / ".venv" / "bin" / "python");
  write_file(dir / "main.py", FLOOD);
  write_file(dir / "lines.txt", std::to_string(LINES));
  return dir;
}

json command(const std::string& name, const std::string& project, bool batch) {
  json c{{"command", name}, {"project", project}};
  if (batch) c["batch"] = true;
  return c;
}

// The lines that `messages` carry: joined messages split at "\n".
Strings split_lines(const Strings& messages) {
  Strings lines;
  for (const auto& m : messages) {
    std::size_t from = 0;
    for (;;) {
      const auto nl = m.find('\n', from);
      lines.push_back(m.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
  }
  return lines;
}

// Checks that `lines` hold, per stream, exactly the program's lines in order,
// and nothing else but the `others` in order.
void expect_complete(const Strings& lines, const Strings& others, const std::string& what) {
  std::map<std::string, Strings> by_stream;
  Strings rest;
  for (const auto& l : lines) {
    if (l.rfind("[OUT] ", 0) == 0) by_stream["out"].push_back(l.substr(6));
    else if (l.rfind("[ERR] ", 0) == 0) by_stream["err"].push_back(l.substr(6));
    else rest.push_back(l);
  }
  EXPECT_EQ(rest, others) << what;
  for (const std::string stream : {"out", "err"}) {
    Strings expected;
    for (int part = 0; part < 2; ++part)
      for (int i = 0; i < LINES; ++i) expected.push_back(stream + " " + std::to_string(part) + " " + std::to_string(i));
    const Strings& got = by_stream[stream];
    ASSERT_EQ(got.size(), expected.size()) << what << ", " << stream;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << what << ", " << stream << " #" << i;
  }
}

// Receives until a message that holds `line` (alone or joined); gives every
// message received up to it.
Strings recv_until_line(WsClient& ws, const std::string& line) {
  Strings got;
  for (;;) {
    auto m = ws.recv(60s);
    if (!m) throw std::runtime_error("no message holding " + line);
    got.push_back(*m);
    const Strings lines = split_lines({*m});
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return got;
  }
}

}  // namespace

TEST(RunBatches, EveryLineOnceAndInOrderWithAndWithoutJoining) {
  App app;
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch: true" : "one message per line");
    const std::string name = batch ? "Joined" : "PerLine";
    const fs::path dir = make_project(app, name);
    WsClient runner(app.port());
    runner.send_json(command("run", name, batch));
    // A follower that attaches between the parts gets part 0 from the run log
    // and part 1 live, in the same grouping as it asked for.
    Strings got = recv_until_line(runner, "[ERR] err 0 " + std::to_string(LINES - 1));
    WsClient follower(app.port());
    follower.send_json(command("attach", name, batch));
    std::this_thread::sleep_for(300ms);
    write_file(dir / "go", "1");

    const Strings rest = runner.recv_until("PROCESS_STOPPED", 120s);
    got.insert(got.end(), rest.begin(), rest.end());
    const Strings followed = follower.recv_until("PROCESS_STOPPED", 120s);
    std::size_t joined_messages = 0;
    for (const auto& m : got)
      if (m.find('\n') != std::string::npos) ++joined_messages;
    for (const auto& m : followed)
      if (m.find('\n') != std::string::npos) ++joined_messages;
    if (batch) {
      EXPECT_GT(joined_messages, 0u);
    } else {
      EXPECT_EQ(joined_messages, 0u);
    }
    // Progress lines and markers are messages of their own in both forms.
    expect_complete(split_lines(got),
                    {"▶️ Running " + name + "...", "⏹️ Process exited with code 0", "PROCESS_STOPPED"},
                    "the run's client");
    expect_complete(split_lines(followed), {"⏹️ Process exited with code 0", "PROCESS_STOPPED"},
                    "attached client");

    // The run log and the project log hold every line of both parts.
    auto res = http_request(app.port(), "GET", "/api/projects/" + name + "/last_log");
    ASSERT_EQ(res.status, 200);
    std::istringstream run_log(res.body_json().at("log").get<std::string>());
    Strings run_lines;
    for (std::string l; std::getline(run_log, l);) run_lines.push_back(l);
    expect_complete(run_lines, {"Exit code: 0"}, "run log");

    std::istringstream project_log(read_file(dir / "vintrel.log"));
    Strings logged;
    for (std::string l; std::getline(project_log, l);)
      if (l.size() > 22 && l[0] == '[' && l[20] == ']') logged.push_back(l.substr(22));
    expect_complete(logged, {"▶️ Running " + name + "...", "⏹️ Process exited with code 0"}, "project log");
  }
}
