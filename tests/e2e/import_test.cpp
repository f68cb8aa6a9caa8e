// Bringing in code and starting from a starting point, end to end: the real
// executable, real environments, pip against wheels built here, the imported
// and starter programs run for real.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/app_runner.hpp"
#include "support/http_client.hpp"
#include "support/wheels.hpp"
#include "support/ws_client.hpp"
#include "support/zip_writer.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using namespace vintrel::test;

namespace {

using Strings = std::vector<std::string>;

// Sets just the name and the data and leaves the other fields at their defaults, so a test can
// spoil one of them, such as flags or crc, before make_zip packs the entry.
ZipMember member(const std::string& name, const std::string& data) {
  ZipMember m;
  m.name = name;
  m.data = data;
  return m;
}

// The archive is the raw request body and the name travels in the query, so a name such as "a/b"
// cannot change the request path. The type is a parameter so that a good archive can also be sent
// under a wrong one.
HttpResponse import_zip(App& app, const std::string& name, const std::string& archive,
                        const std::string& type = "application/zip") {
  return http_request(app.port(), "POST", "/api/import?name=" + url_encode(name), archive, {{"Content-Type", type}});
}

// Matches a part of a line, not the whole of it, so prefixes and line ends in the output do not
// matter. An empty list gives false.
bool has_line_with(const Strings& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::string joined(const Strings& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// With the error_code overload a missing folder gives no entries instead of throwing, so a
// comparison with Strings{} holds for an absent folder as well as an empty one. The names are
// sorted because directory iteration has no fixed order.
Strings entries_of(const fs::path& dir) {
  Strings names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Wheels for the imported program and the game's stand-in pygame, built once.
const fs::path& wheels() {
  // The lambda runs on the first call and its result is kept for the life of the process, so tests
  // that share the wheels do not build them again.
  static const fs::path folder = [] {
    const fs::path f = make_temp_dir("vintrel-import-wheels-");
    WheelSpec greeting = simple_wheel("tinygreet", "2.0");
    greeting.files["tinygreet/__init__.py"] = "VERSION = '2.0'\ndef greet(n):\n    return 'hello ' + n\n";
    build_wheels(f, {greeting, simple_wheel("pygame", "2.5.0")});
    return f;
  }();
  return folder;
}

// pip takes its options from PIP_ variables. Without an index it can install only what lies in the
// wheels folder, so a requirement with no wheel there makes the installation fail rather than
// reach the network.
AppOptions offline_pip() {
  AppOptions o;
  o.env = {{"PIP_NO_INDEX", "1"}, {"PIP_FIND_LINKS", wheels().string()}, {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}};
  return o;
}

// An environment without the cost of a real one: the interpreter linked in.
void link_environment(const fs::path& project) {
  // There is no pyvenv.cfg beside the link, so the interpreter runs with its own packages. That is
  // enough for a program that needs only the standard library. Call it once per project, since
  // create_symlink throws when the link exists.
  fs::create_directories(project / ".venv" / "bin");
  fs::create_symlink(real_python(), project / ".venv" / "bin" / "python");
}

// Uses a connection of its own and waits up to 120 seconds for the stop marker, so it suits
// programs that end by themselves. The web and window programs run until stopped and are driven by
// hand in their tests.
Strings run_project(App& app, const std::string& name) {
  WsClient ws(app.port());
  ws.send_json({{"command", "run"}, {"project", name}});
  return ws.recv_until("PROCESS_STOPPED", 120s);
}

}  // namespace

// A folder zipped whole: its top folder is dropped, the environment and Git
// data left out, the records made, the history started, the requirements
// installed, and the program runs.
TEST(Import, ZipBecomesAProjectThatInstallsAndRuns) {
  App app(offline_pip());
  // All members share the folder myapp, which is what allows it to be dropped as the top folder.
  const std::string archive = make_zip({
      member("myapp/main.py", "from helpers.text import shout\nimport tinygreet\nprint(shout(tinygreet.greet('import')))\n"),
      member("myapp/helpers/__init__.py", ""),
      member("myapp/helpers/text.py", "def shout(s):\n    return s.upper() + '!'\n"),
      member("myapp/requirements.txt", "tinygreet==2.0\n"),
      member("myapp/.venv/bin/python", "not an interpreter"),
      member("myapp/.git/HEAD", "ref: refs/heads/main\n"),
      member("myapp/helpers/__pycache__/text.cpython-311.pyc", "junk"),
  });
  const HttpResponse res = import_zip(app, "Imported App", archive);
  ASSERT_EQ(res.status, 200) << res.body;
  const json body = res.body_json();
  // Seven members went in and three are skipped, which leaves main.py, the two files in helpers
  // and requirements.txt.
  EXPECT_EQ(body["files"], 4);
  EXPECT_EQ(body["has_main"], true);
  EXPECT_EQ(body["top_folder"], "myapp");
  // Skipped content is reported by folder, relative to the project once myapp is dropped:
  // myapp/helpers/__pycache__/text.cpython-311.pyc appears as helpers/__pycache__/.
  EXPECT_EQ(body["skipped"], json({".git/", ".venv/", "helpers/__pycache__/"}));
  const fs::path project = app.projects_dir() / "Imported App";
  // favicon.ico, knowledgebase.txt and vintrel.json were not in the archive; the import adds them.
  // No .venv is here yet, because the prepare command below makes it.
  EXPECT_EQ(entries_of(project), (Strings{"favicon.ico", "helpers", "knowledgebase.txt", "main.py", "requirements.txt",
                                          "vintrel.json"}));
  EXPECT_EQ(entries_of(app.base_dir() / "import-staging"), Strings{});
  const json history = http_request(app.port(), "GET", "/api/projects/Imported%20App/history").body_json();
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["kind"], "initial");

  WsClient ws(app.port());
  ws.send_json({{"command", "prepare"}, {"project", "Imported App"}});
  const Strings prepared = ws.recv_until("DONE_PREPARE", 180s);
  EXPECT_TRUE(has_line_with(prepared, "Virtual environment created successfully")) << joined(prepared);
  EXPECT_TRUE(has_line_with(prepared, "Dependencies installed successfully")) << joined(prepared);
  const Strings ran = run_project(app, "Imported App");
  // greet('import') gives "hello import" and shout turns it into "HELLO IMPORT!", so this line
  // needs both the helper package from the archive and the wheel that pip installed.
  EXPECT_TRUE(has_line_with(ran, "HELLO IMPORT!")) << joined(ran);
  EXPECT_TRUE(has_line_with(ran, "exited with code 0")) << joined(ran);

  // The name is taken now: refused, nothing changed.
  const std::string meta = read_file(project / "vintrel.json");
  // The archive was accepted before, so only the name can cause the refusal. The metadata was read
  // after the run and just before this request, so a difference below would come from the refused
  // import.
  EXPECT_EQ(import_zip(app, "Imported App", archive).status, 409);
  EXPECT_EQ(read_file(project / "vintrel.json"), meta);
}

// Code without main.py: Run needs one, and the launcher made for the chosen
// file starts it as if it were started directly.
TEST(Import, LauncherMainStartsTheChosenFile) {
  App app;
  // README.md lies beside tool, so the members share no single top folder and tool stays part of
  // the paths, as python_files shows below.
  const std::string archive = make_zip({
      member("tool/start.py", "import sys\nfrom common import NAME\nprint('started', __name__, NAME, sys.argv[0].endswith('start.py'))\n"),
      member("tool/common.py", "NAME = 'tool'\n"),
      member("README.md", "# A tool\n"),
  });
  const HttpResponse res = import_zip(app, "Tool", archive);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body_json()["has_main"], false);
  EXPECT_EQ(res.body_json()["python_files"], json({"tool/common.py", "tool/start.py"}));
  const fs::path project = app.projects_dir() / "Tool";
  link_environment(project);
  // The interpreter is linked in before this run, so the missing main.py and not a missing
  // environment is what gets reported.
  EXPECT_TRUE(has_line_with(run_project(app, "Tool"), "main.py not found"));

  // A target that is not a plain relative path to a Python file gets 422, and a well-formed one
  // that does not exist gets 404. The first target would resolve back to a real file of this
  // project and is still refused for its "..".
  const struct {
    json body;
    int status;
  } refused[] = {
      {json{{"target", "../Tool/tool/start.py"}}, 422},
      {json{{"target", "/etc/passwd.py"}}, 422},
      {json{{"target", "README.md"}}, 422},
      {json{{"target", "tool/missing.py"}}, 404},
      {json{{"target", 3}}, 422},
  };
  for (const auto& r : refused)
    EXPECT_EQ(http_request(app.port(), "POST", "/api/projects/Tool/launcher", r.body.dump()).status, r.status)
        << r.body.dump();
  // Must come before the successful request below, which creates main.py.
  EXPECT_FALSE(fs::exists(project / "main.py"));
  const HttpResponse made =
      http_request(app.port(), "POST", "/api/projects/Tool/launcher", json{{"target", "tool/start.py"}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  // main.py exists now, so repeating the very request that just succeeded is a conflict.
  EXPECT_EQ(http_request(app.port(), "POST", "/api/projects/Tool/launcher", json{{"target", "tool/start.py"}}.dump()).status,
            409);
  const Strings ran = run_project(app, "Tool");
  // The script prints its __name__, the NAME from common.py and whether argv[0] ends in start.py.
  // "__main__ tool True" therefore shows that the launcher runs it as the main module, with its
  // own folder on the import path and its own path in argv.
  EXPECT_TRUE(has_line_with(ran, "started __main__ tool True")) << joined(ran);
}

// Hostile or broken archives and requests: refused with the reason, and
// neither a project nor anything in the staging folder is left behind.
TEST(Import, HostileArchivesAreRefusedAndLeaveNothing) {
  App app;
  ZipMember encrypted = member("a.py", "x");
  // Bit 0 of a ZIP entry's flags marks it as encrypted; the data itself stays plain.
  encrypted.flags |= 1;
  ZipMember bad_crc = member("z.py", "print(2)\n");
  // A made-up checksum that does not fit the data. The entry comes second in its archive, so a
  // sound file precedes the failure.
  bad_crc.crc = 99;
  // A valid archive, so the cases that use it whole are refused for their name or content type
  // alone. Its first half lacks the end, where a ZIP keeps its central directory.
  const std::string good = make_zip({member("main.py", "print(1)\n")});
  // Many cases share status 422, so says holds a text that the answer must contain to prove the
  // refusal has the intended reason. The label in what appears in failure messages and also picks
  // the content type in the loop.
  const struct {
    const char* what;
    std::string name, archive;
    int status;
    const char* says;
  } cases[] = {
      {"link", "P", make_zip({member("main.py", "x"), zip_link("secrets", "/etc/passwd")}), 422, "link"},
      {"parent", "P", make_zip({member("main.py", "x"), member("../../outside.py", "x")}), 422, "outside"},
      {"absolute", "P", make_zip({member("/tmp/abs.py", "x")}), 422, "absolute"},
      {"bomb", "P", make_zip({member("zeros.bin", std::string(12 * 1024 * 1024, '\0'))}), 422, "zip bomb"},
      {"encrypted", "P", make_zip({encrypted}), 422, "encrypted"},
      {"damaged last file", "P", make_zip({member("a.py", "1"), bad_crc}), 422, "checksum"},
      {"truncated", "P", good.substr(0, good.size() / 2), 422, "cut short"},
      {"not json but not zip either", "P", good, 415, "application/zip"},
      {"name ..", "..", good, 403, "Access denied"},
      {"name with slash", "a/b", good, 403, "Access denied"},
      {"reserved name", "CON", good, 422, "Windows reserves"},
  };
  for (const auto& c : cases) {
    const std::string type = std::string(c.what).starts_with("not json") ? "text/plain" : "application/zip";
    const HttpResponse res = import_zip(app, c.name, c.archive, type);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    EXPECT_NE(res.body.find(c.says), std::string::npos) << c.what << ": " << res.body;
    // One App serves all the cases, so both folders are checked after each one; a leftover is then
    // reported under the case that caused it.
    EXPECT_EQ(entries_of(app.projects_dir()), Strings{}) << c.what;
    EXPECT_EQ(entries_of(app.base_dir() / "import-staging"), Strings{}) << c.what;
  }
  // Larger than any request body the server takes: refused before it is read.
  const std::string big = "POST /api/import?name=P HTTP/1.1\r\nHost: " + app.host_header() +
                          "\r\nContent-Type: application/zip\r\nContent-Length: " +
                          std::to_string(17 * 1024 * 1024) + "\r\n\r\n";
  // Only the headers are sent, announcing 17 MiB, so the answer cannot depend on the body
  // arriving. rfind with position 0 tests for a prefix: it gives 0 only when the response starts
  // with this text.
  EXPECT_EQ(raw_request(app.port(), big).rfind("HTTP/1.1 413", 0), 0u);
  EXPECT_EQ(entries_of(app.projects_dir()), Strings{});
}

TEST(StartingPoints, ListedWithTheBlankFirst) {
  App app;
  const json list = http_request(app.port(), "GET", "/api/starters").body_json();
  Strings ids;
  for (const auto& s : list) ids.push_back(s["id"].get<std::string>());
  // The whole list is compared, so adding, removing or reordering a starting point requires a
  // change here.
  EXPECT_EQ(ids, (Strings{"blank", "cli", "window", "game", "web", "data"}));
  for (const auto& s : list) EXPECT_FALSE(s["title"].get<std::string>().empty());
  // An unknown one makes nothing.
  WsClient ws(app.port());
  // The refusal is looked for among whatever arrives within 1.5 seconds, without waiting for
  // DONE_SKELETON.
  ws.send_json({{"command", "skeleton"}, {"name", "X"}, {"starter", "nope"}});
  EXPECT_TRUE(has_line_with(ws.drain(1500ms), "Unknown starting point 'nope'"));
  EXPECT_FALSE(fs::exists(app.projects_dir() / "X"));
}

// The starting points on the standard library are made and run for real;
// the game's pygame is installed (an offline stand-in) and its code compiles.
TEST(StartingPoints, MadeWithEnvironmentsAndRun) {
  App app(offline_pip());
  // Returns the messages up to DONE_SKELETON, so a run started afterwards finds the project
  // finished. Where a caller ignores them, a failed creation shows up in the checks that follow.
  auto create = [&](const std::string& name, const std::string& starter) {
    WsClient ws(app.port());
    ws.send_json({{"command", "skeleton"}, {"name", name}, {"starter", starter}});
    return ws.recv_until("DONE_SKELETON", 180s);
  };
  const Strings cli_made = create("Counter", "cli");
  EXPECT_TRUE(has_line_with(cli_made, "from the starting point 'Command-line tool'")) << joined(cli_made);
  const fs::path counter = app.projects_dir() / "Counter";
  EXPECT_NE(read_file(counter / "knowledgebase.txt").find("This project (command-line tool)"), std::string::npos);
  const Strings cli_ran = run_project(app, "Counter");
  EXPECT_TRUE(has_line_with(cli_ran, "main.py")) << joined(cli_ran);
  EXPECT_TRUE(has_line_with(cli_ran, "exited with code 0")) << joined(cli_ran);

  create("Sales", "data");
  const Strings data_ran = run_project(app, "Sales");
  EXPECT_TRUE(has_line_with(data_ran, "units by region:")) << joined(data_ran);
  EXPECT_TRUE(has_line_with(data_ran, "North ####")) << joined(data_ran);
  // summary.txt is output of the program, so it can be read only after the run above.
  EXPECT_NE(read_file(app.projects_dir() / "Sales" / "summary.txt").find("Rows: 12"), std::string::npos);

  // The web app: its page and API answer while it runs; Stop ends it.
  create("Notes", "web");
  // Written between creation and run, so the setting is in place when the program starts and no
  // browser is opened on the test machine.
  write_file(app.projects_dir() / "Notes" / "config.conf", "open_browser = no\n");
  {
    WsClient runner(app.port());
    runner.send_json({{"command", "run"}, {"project", "Notes"}});
    std::string url;
    // The port is known only from the program's output, so messages are read until the address
    // appears, at most 100 of them.
    for (int i = 0; i < 100 && url.empty(); ++i) {
      const auto m = runner.recv(30s);
      ASSERT_TRUE(m.has_value());
      if (auto at = m->find("Serving on http://127.0.0.1:"); at != std::string::npos) url = m->substr(at + 11);
    }
    ASSERT_FALSE(url.empty());
    const auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
    // http_request sends the Host header of the port it talks to.
    const HttpResponse page = http_request(port, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>Notes</title>"), std::string::npos);
    const HttpResponse added = http_request(port, "POST", "/api/notes", json{{"text", "buy milk"}}.dump());
    EXPECT_EQ(added.body, "[\"buy milk\"]");
    // Stop goes over a second connection while the marker is awaited on the one that started the
    // run, so stopping works by project name and not by connection.
    WsClient stopper(app.port());
    stopper.send_json({{"command", "stop"}, {"project", "Notes"}});
    EXPECT_TRUE(has_line_with(runner.recv_until("PROCESS_STOPPED", 30s), "PROCESS_STOPPED"));
  }

  const Strings game_made = create("Catch", "game");
  EXPECT_TRUE(has_line_with(game_made, "Dependencies installed successfully")) << joined(game_made);
  const fs::path game = app.projects_dir() / "Catch";
  EXPECT_EQ(read_file(game / "requirements.txt"), "pygame\n");
  // The project's own interpreter is used, so the import below sees what was installed there and
  // not the machine's packages.
  const std::string py = (game / ".venv" / "bin" / "python").string();
  EXPECT_EQ(run_command("'" + py + "' -c 'import pygame; print(pygame.VERSION)'"), std::make_pair(0, std::string("2.5.0\n")));
  EXPECT_EQ(run_command("'" + py + "' -m py_compile '" + (game / "main.py").string() + "'").first, 0);
}

// The desktop window under a virtual X server, where the interpreter has
// tkinter and the machine has Xvfb.
TEST(StartingPoints, WindowOpensUnderXvfb) {
  if (run_command("'" + real_python() + "' -c 'import tkinter' 2>/dev/null").first != 0)
    GTEST_SKIP() << "the interpreter has no tkinter (python3-tk)";
  if (run_command("command -v Xvfb >/dev/null").first != 0) GTEST_SKIP() << "Xvfb is not installed (xvfb)";
  // Gives displays 90 to 589, clear of the low numbers desktops use and rarely the same for
  // parallel runs: process 1234 gets 90 + 234, so ":324".
  const std::string display = ":" + std::to_string(90 + getpid() % 500);
  const pid_t xvfb = fork();
  if (xvfb == 0) {
    // execlp returns only if it fails. _exit then ends the child at once, without running the exit
    // handlers or flushing the buffers it copied from the test process.
    execlp("Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Xvfb needs a moment before it accepts connections, and a program started earlier would find no
  // display.
  std::this_thread::sleep_for(1500ms);
  AppOptions options;
  options.env = {{"DISPLAY", display}};
  {
    // The inner scope ends the App before Xvfb is killed, so the display outlives whatever uses
    // it.
    App app(options);
    WsClient ws(app.port());
    ws.send_json({{"command", "skeleton"}, {"name", "Tasks"}, {"starter", "window"}});
    ws.recv_until("DONE_SKELETON", 180s);
    WsClient runner(app.port());
    runner.send_json({{"command", "run"}, {"project", "Tasks"}});
    bool open = false;
    Strings seen;
    // Stops at the first match, after 50 messages or when nothing more arrives; the lines seen so
    // far explain a failure.
    for (int i = 0; i < 50 && !open; ++i) {
      const auto m = runner.recv(30s);
      if (!m) break;
      seen.push_back(*m);
      open = m->find("Window open") != std::string::npos;
    }
    // EXPECT and not ASSERT: an ASSERT would return from the test here and skip the stop command
    // and the kill of Xvfb below.
    EXPECT_TRUE(open) << joined(seen);
    ws.send_json({{"command", "stop"}, {"project", "Tasks"}});
    runner.recv_until("PROCESS_STOPPED", 30s);
  }
  kill(xvfb, SIGTERM);
  // Collects the ended child, so that no zombie process remains while later tests run.
  waitpid(xvfb, nullptr, 0);
}
