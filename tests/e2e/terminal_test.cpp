// A run with a terminal ("terminal": true): typed input, end of input and
// interrupt over the channel, output as printed, the kept copy an attach
// replays, and the fix loop meeting a program that asks for input. Against
// the real executable, with projects made directly on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/app_runner.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vintrel;
using namespace vintrel::test;
using Strings = std::vector<std::string>;

namespace {

constexpr const char* GREETER = R"PY(
import sys
name = input("Name? ")
print(f"Hello, {name}!")
for line in sys.stdin:
    print("got", repr(line))
print("end of input")
)PY";

class Terminal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = new App(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  static fs::path project(const std::string& name, const std::string& main_py) {
    return make_project_folder(app_->projects_dir() / name, {{"main.py", main_py}}, true);
  }

  static json run(const std::string& name, bool terminal = true) {
    return json{{"command", "run"}, {"project", name}, {"terminal", terminal}};
  }
  static json input(const std::string& name, const std::string& text) {
    return json{{"command", "input"}, {"project", name}, {"text", text}};
  }
  static json simple(const std::string& command, const std::string& name) {
    return json{{"command", command}, {"project", name}};
  }

  static std::string last_log(const std::string& name) {
    auto r = http_request(app_->port(), "GET", "/api/projects/" + url_encode(name) + "/last_log");
    EXPECT_EQ(r.status, 200);
    return r.body_json().at("log").get<std::string>();
  }

  // The text of the messages with `label`, joined in order.
  static std::string printed(const Strings& messages, const std::string& label) {
    std::string text;
    for (const auto& m : messages)
      if (m.starts_with(label)) text += m.substr(label.size());
    return text;
  }

  // Reads messages until the joined "[TERM:OUT] " text holds `text`.
  static Strings until_printed(WsClient& ws, const std::string& text, std::chrono::milliseconds timeout = 20s) {
    Strings got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (printed(got, "[TERM:OUT] ").find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto m = left.count() > 0 ? ws.recv(left) : std::nullopt;
      if (!m) throw std::runtime_error("no \"" + text + "\" in: " + json(got).dump());
      got.push_back(*m);
    }
    return got;
  }

  static App* app_;
};
App* Terminal::app_ = nullptr;

}  // namespace

TEST_F(Terminal, LinesAndEndOfInputReachTheProgramInOrderOnTheRunsConnection) {
  project("greeter", GREETER);
  WsClient ws(app_->port());
  ws.send_json(run("greeter"));
  // The prompt has no line feed, yet shows at once.
  const Strings before = until_printed(ws, "Name? ", 20s);
  EXPECT_EQ(before.front(), "▶️ Running greeter...");
  EXPECT_EQ(printed(before, "[TERM:OUT] "), "Name? ");

  // Everything is sent at once: no line may overtake another or the end.
  ws.send_json(input("greeter", "Ada\n"));
  for (int i = 0; i < 50; ++i) ws.send_json(input("greeter", "line " + std::to_string(i) + "\n"));
  ws.send_json(simple("eof", "greeter"));
  const Strings rest = ws.recv_until("PROCESS_STOPPED", 30s);

  std::string expected = "Hello, Ada!\n";
  for (int i = 0; i < 50; ++i) expected += "got 'line " + std::to_string(i) + "\\n'\n";
  expected += "end of input\n";
  EXPECT_EQ(printed(rest, "[TERM:OUT] "), expected);
  EXPECT_EQ(printed(rest, "[TERM:IN] "), "") << "the typing connection has its own echo";
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest[rest.size() - 2], "⏹️ Process exited with code 0");
  for (const auto& m : rest) EXPECT_FALSE(m.starts_with("[OUT] ") || m.starts_with("⚠️")) << m;

  // The run log keeps its written form: trimmed lines.
  const std::string log = last_log("greeter");
  EXPECT_TRUE(log.starts_with("[OUT] Name? Hello, Ada!\n[OUT] got 'line 0\\n'\n")) << log;
  EXPECT_TRUE(log.ends_with("[OUT] end of input\nExit code: 0\n")) << log;
}

TEST_F(Terminal, OutputComesAsPrintedWhileTheRunLogStaysWritten) {
  // Indentation, blank lines, tabs, carriage returns, a traceback, a UTF-8
  // character split across two writes and a byte that is not UTF-8.
  project("shapes", R"PY(
import sys, time
out = sys.stdout.buffer
out.write(b"  indented\n\n\ttab\r\nprogress 10%\rprogress 100%\n")
out.flush()
out.write(b"caf\xc3"); out.flush(); time.sleep(0.2)
out.write(b"\xa9 \xff\n"); out.flush()
def explode():
    raise ValueError("bad")
explode()
)PY");
  WsClient ws(app_->port());
  ws.send_json(run("shapes"));
  const Strings printed_run = ws.recv_until("PROCESS_STOPPED", 30s);
  EXPECT_EQ(printed(printed_run, "[TERM:OUT] "),
            "  indented\n\n\ttab\r\nprogress 10%\rprogress 100%\ncafé \xEF\xBF\xBD\n");
  const std::string err = printed(printed_run, "[TERM:ERR] ");
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(\n  File "[^"]*main\.py", line 10, in <module>\n    explode\(\)\n)")))
      << err;
  EXPECT_NE(err.find("\n    raise ValueError(\"bad\")\n"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("ValueError: bad\n")) << err;
  const std::string printed_log = last_log("shapes");

  // The same program without a terminal: the same run log, line by line.
  ws.send_json(run("shapes", false));
  const Strings lines_run = ws.recv_until("PROCESS_STOPPED", 30s);
  EXPECT_EQ(last_log("shapes"), printed_log);
  EXPECT_NE(printed_log.find("[OUT] indented\n[OUT] tab\n[OUT] progress 10%\rprogress 100%\n[OUT] café \xEF\xBF\xBD\n"),
            std::string::npos)
      << printed_log;
  EXPECT_NE(std::find(lines_run.begin(), lines_run.end(), "[ERR] raise ValueError(\"bad\")"), lines_run.end());
}

TEST_F(Terminal, CtrlCRaisesKeyboardInterruptInTheProgram) {
  project("sleepy", "import time\nprint('ready', flush=True)\ntime.sleep(60)\n");
  WsClient ws(app_->port());
  ws.send_json(run("sleepy"));
  until_printed(ws, "ready\n");
  const auto start = std::chrono::steady_clock::now();
  ws.send_json(simple("interrupt", "sleepy"));
  const Strings rest = ws.recv_until("PROCESS_STOPPED", 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "an interrupt is not a stop with its grace period";
  const std::string err = printed(rest, "[TERM:ERR] ");
  EXPECT_NE(err.find("Traceback (most recent call last):\n"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("KeyboardInterrupt\n")) << err;
  ASSERT_GE(rest.size(), 2u);
  EXPECT_TRUE(rest[rest.size() - 2].starts_with("⏹️ Process exited with code ")) << rest[rest.size() - 2];
}

TEST_F(Terminal, AnAttachedTabSeesTheSameScreenAndTypesToo) {
  project("twotabs", GREETER);
  WsClient first(app_->port());
  first.send_json(run("twotabs"));
  until_printed(first, "Name? ");

  // A second tab (or a reload) gets the screen so far, then types the name.
  WsClient second(app_->port());
  second.send_json(json{{"command", "attach"}, {"project", "twotabs"}, {"terminal", true}});
  EXPECT_EQ(second.recv(10s), "[TERM:OUT] Name? ");
  second.send_json(input("twotabs", "Bo\n"));
  EXPECT_EQ(printed(until_printed(second, "Hello, Bo!\n"), "[TERM:IN] "), "") << "no echo of its own typing";
  // The first tab sees the typed line (it did not type it) before the answer.
  const Strings seen = until_printed(first, "Hello, Bo!\n");
  EXPECT_EQ(seen.front(), "[TERM:IN] Bo\n");
  EXPECT_EQ(printed(seen, "[TERM:OUT] "), "Hello, Bo!\n");

  // A reload now replays the same screen, typed line included.
  WsClient third(app_->port());
  third.send_json(json{{"command", "attach"}, {"project", "twotabs"}, {"terminal", true}});
  EXPECT_EQ(third.recv(10s), "[TERM:OUT] Name? ");
  EXPECT_EQ(third.recv(10s), "[TERM:IN] Bo\n");
  EXPECT_EQ(third.recv(10s), "[TERM:OUT] Hello, Bo!\n");

  // Two tabs typing at once: every line arrives whole, each tab's in order.
  const int count = 60;
  const std::string a(2000, 'a'), b(2000, 'b');
  for (int i = 0; i < count; ++i) {
    first.send_json(input("twotabs", "A" + std::to_string(i) + a + "\n"));
    second.send_json(input("twotabs", "B" + std::to_string(i) + b + "\n"));
  }
  // A connection that follows no run of the project cannot type into it.
  WsClient stranger(app_->port());
  stranger.send_json(input("twotabs", "intruder\n"));
  EXPECT_EQ(stranger.recv(10s), "⚠️ Input not sent: this connection shows no run of 'twotabs' that takes input.");
  // The end of input once both tabs' last lines are in.
  Strings rest;
  const std::string last_a = "got 'A" + std::to_string(count - 1), last_b = "got 'B" + std::to_string(count - 1);
  while (printed(rest, "[TERM:OUT] ").find(last_a) == std::string::npos ||
         printed(rest, "[TERM:OUT] ").find(last_b) == std::string::npos) {
    auto m = first.recv(30s);
    ASSERT_TRUE(m) << "not all typed lines came back";
    rest.push_back(*m);
  }
  first.send_json(simple("eof", "twotabs"));
  for (const auto& m : first.recv_until("PROCESS_STOPPED", 30s)) rest.push_back(m);
  const std::string out = printed(rest, "[TERM:OUT] ");
  const std::regex line(R"(got '([AB])(\d+)([ab]+)\\n'\n)");
  int next_a = 0, next_b = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    const std::string who = (*it)[1];
    ASSERT_EQ((*it)[3].str(), who == "A" ? a : b) << "a line was cut or mixed";
    EXPECT_EQ(std::stoi((*it)[2]), who == "A" ? next_a++ : next_b++);
  }
  EXPECT_EQ(next_a, count);
  EXPECT_EQ(next_b, count);
  EXPECT_TRUE(out.ends_with("end of input\n")) << out.substr(out.size() - 100);
  EXPECT_EQ(out.find("intruder"), std::string::npos);
}

TEST_F(Terminal, InputAfterTheEndIsAnsweredAndTheConnectionGoesOn) {
  project("brief", "print(input('? '))\n");
  WsClient ws(app_->port());
  ws.send_json(run("brief"));
  until_printed(ws, "? ");
  ws.send_json(simple("eof", "brief"));
  ws.send_json(input("brief", "too late\n"));
  const Strings rest = ws.recv_until("PROCESS_STOPPED", 20s);
  EXPECT_NE(std::find(rest.begin(), rest.end(),
                      "⚠️ Input not sent: the program's input was ended (Ctrl+D). Run it again to type more."),
            rest.end())
      << json(rest).dump();
  EXPECT_TRUE(printed(rest, "[TERM:ERR] ").ends_with("EOFError: EOF when reading a line\n")) << json(rest).dump();

  // The program has ended: input, end of input and Ctrl+C are answered.
  ws.send_json(input("brief", "anyone?\n"));
  EXPECT_EQ(ws.recv(10s), "⚠️ Input not sent: the program is not running any more.");
  ws.send_json(simple("interrupt", "brief"));
  EXPECT_EQ(ws.recv(10s), "⚠️ Input not sent: the program is not running any more.");
  // A missing "text" is a failure of the command; the connection goes on.
  ws.send_json(simple("input", "brief"));
  EXPECT_EQ(ws.recv(10s), "❌ BACKEND ERROR: 'text'");

  // The next run on the same connection has a new input of its own.
  ws.send_json(run("brief"));
  until_printed(ws, "? ");
  ws.send_json(input("brief", "again\n"));
  EXPECT_EQ(printed(ws.recv_until("PROCESS_STOPPED", 20s), "[TERM:OUT] "), "again\n");
}

TEST_F(Terminal, ARefusedRunAnswersInputSentBeforeItsRefusal) {
  fs::create_directories(app_->projects_dir() / "nomain");
  write_file(app_->projects_dir() / "nomain" / "vintrel.json", "{}");
  WsClient ws(app_->port());
  ws.send_json(run("nomain"));
  ws.send_json(input("nomain", "hello\n"));
  // The answer may come before or after the run's end marker.
  const std::string answer = "⚠️ Input not sent: the program is not running any more.";
  Strings got = ws.recv_until("PROCESS_STOPPED", 20s);
  if (std::find(got.begin(), got.end(), answer) == got.end()) got.push_back(ws.recv(10s).value_or("nothing"));
  EXPECT_EQ(got.front(), "❌ Error: main.py not found.");
  EXPECT_NE(std::find(got.begin(), got.end(), answer), got.end()) << json(got).dump();
}

TEST_F(Terminal, FixLoopStopsAtAProgramThatNeedsInput) {
  project("asker", "name = input('Name? ')\nprint('Hello', name)\n");
  WsClient ws(app_->port());
  ws.send_json(simple("fix", "asker"));
  const Strings got = ws.recv_until("DONE_FIX", 30s);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 3], "❌ The program failed: EOFError: EOF when reading a line");
  EXPECT_EQ(got[got.size() - 2],
            "🏁 Fix loop ended: the program needs input. It asked for some and found none (the fix loop cannot "
            "answer it); run it and type the answers in the output panel.");
  for (const auto& m : got) EXPECT_EQ(m.find("Asking the model"), std::string::npos) << m;
}
