// The skeleton command end to end: the real executable, a real virtual
// environment made by the machine's Python, refused and taken names, an
// interpreter that cannot make environments, and a server that keeps serving
// while an environment is being made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/app_runner.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using namespace vintrel::test;

namespace {

const char* const KNOWLEDGE_BASE =
    "=== TECHNICAL KNOWLEDGE BASE ===\n"
    "\n"
    "1. PyQt5 Imports:\n"
    "   - QWidget, QPushButton, QVBoxLayout, QHBoxLayout, QLabel, QFileDialog are in 'PyQt5.QtWidgets'.\n"
    "   - QPixmap, QImage, QIcon are in 'PyQt5.QtGui'.\n"
    "   - QSize is in 'PyQt5.QtCore'.\n"
    "   - DO NOT import QPixmap from QtWidgets.\n"
    "   - DO NOT access QSize via Qt.QSize. Import QSize directly.\n"
    "\n"
    "2. Pillow (PIL) & PyQt5 Integration:\n"
    "   - To display PIL images in Qt, use: QPixmap.fromImage().\n"
    "   - Do NOT use deprecated ImageQt if avoidable.\n"
    "\n"
    "3. File Dialogs:\n"
    "   - Always define proper filters.\n"
    "   - Example: QFileDialog.getOpenFileName(self, \"Open\", \"\", \"Images (*.png *.jpg)\")\n"
    "\n"
    "4. rembg:\n"
    "   - Requires onnxruntime.\n"
    "   - Install using: pip install \"rembg[cpu]\"\n"
    "\n"
    "5. Web Apps (Flask):\n"
    "   - Use get_free_port() if port not specified.\n"
    "   - Open browser automatically on launch.\n"
    "   - Respect config.conf if present.\n"
    "   - Support PyInstaller frozen mode using resource_path() pattern.\n"
    "\n"
    "6. Build System:\n"
    "   - Application must work both:\n"
    "       a) inside virtualenv\n"
    "       b) as PyInstaller onefile executable\n"
    "   - External files (templates, assets, fonts, config) must be accessible using resource_path().\n"
    "   - Do NOT assume working directory equals project root.\n"
    "\n"
    "7. Safety:\n"
    "   - NO harmful code.\n"
    "   - NO resource exhaustion attacks.\n"
    "   - Code must run safely in a standard virtual environment.\n";

const std::string DONE = "DONE_SKELETON";

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The interpreter the program found, from its start-up line.
std::string announced_python(App& app) {
  const std::string prefix = "\xf0\x9f\x90\x8d Using System Python: ";
  for (const auto& line : app.stdout_lines())
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return {};
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The common checks of a finished skeleton, with or without an environment.
void expect_skeleton_files(const fs::path& project, bool with_venv) {
  std::vector<std::string> expected = {"favicon.ico", "knowledgebase.txt", "main.py", "requirements.txt",
                                       "vintrel.json"};
  if (with_venv) expected.insert(expected.begin(), ".venv");
  EXPECT_EQ(entries(project), expected);
  EXPECT_EQ(read_file(project / "knowledgebase.txt"), KNOWLEDGE_BASE);
  EXPECT_EQ(read_file(project / "main.py"), "# Skeleton Project\nprint('Hello from Vintrel Skeleton!')\n");
  EXPECT_EQ(fs::file_size(project / "requirements.txt"), 0u);
  EXPECT_EQ(read_file(project / "favicon.ico"),
            read_file(test_resource_dir() / "static" / "appfavicon.ico"));
  const std::string meta = read_file(project / "vintrel.json");
  const std::string time = "\"\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}(\\.\\d{6})?\"";
  const std::regex layout("\\{\n  \"created\": " + time + ",\n  \"total_cost\": 0\\.0,\n  \"last_updated\": " + time +
                          "\n\\}");
  EXPECT_TRUE(std::regex_match(meta, layout)) << meta;
}

}  // namespace

// One real environment: it costs seconds, so the taken-name case reuses it.
TEST(Skeleton, NewProjectWithRealEnvironmentThenTakenName) {
  App app;
  const std::string python = announced_python(app);
  ASSERT_FALSE(python.empty());
  WsClient ws(app.port());
  ws.send_json({{"command", "skeleton"}, {"name", "My App 2"}});
  const fs::path project = app.projects_dir() / "My App 2";
  const auto messages = ws.recv_until(DONE, 180s);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "\xf0\x9f\xa6\xb4 Creating skeleton for 'My App 2'...",
                          "Creating virtual environment at " + (project / ".venv").string() + " using " + python + "...",
                          "\xe2\x9c\x85 Virtual environment created successfully.",
                          "\xe2\x9c\x85 Skeleton ready. Created knowledgebase.txt.",
                          DONE,
                      }));
  expect_skeleton_files(project, true);
  const std::string venv_python = (project / ".venv" / "bin" / "python").string();
  EXPECT_EQ(std::system((shell_quote(venv_python) + " -c pass").c_str()), 0);
  EXPECT_TRUE(app.wait_for_stdout("\xe2\x9c\x85 Copied default icon to " + (project / "favicon.ico").string(), 1s));

  // The same name again: refused, nothing changed, no marker.
  const std::string meta_before = read_file(project / "vintrel.json");
  ws.send_json({{"command", "skeleton"}, {"name", "My App 2"}});
  EXPECT_EQ(ws.drain(1500ms), (std::vector<std::string>{"\xf0\x9f\xa6\xb4 Creating skeleton for 'My App 2'...",
                                                         "\xe2\x9d\x8c Project 'My App 2' already exists."}));
  EXPECT_EQ(read_file(project / "vintrel.json"), meta_before);
  expect_skeleton_files(project, true);
}

TEST(Skeleton, RefusedIgnoredAndTakenNamesMakeNothing) {
  AppOptions options;
  options.files["projects/Taken/main.py"] = "print('mine')\n";
  options.files["projects/plain-file"] = "x";
  App app(options);
  WsClient ws(app.port());

  // A missing, null or empty name: ignored, nothing is sent.
  ws.send_json({{"command", "skeleton"}});
  ws.send_json({{"command", "skeleton"}, {"name", nullptr}});
  ws.send_json({{"command", "skeleton"}, {"name", ""}});
  EXPECT_TRUE(ws.drain(800ms).empty());

  // Commands of one connection run one after another, so a marker sent after
  // a refusal would show up in place of the next command's first message.
  auto next_two = [&ws] {
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i)
      if (auto m = ws.recv(10s)) got.push_back(*m);
    return got;
  };
  for (const char* name : {"..", ".", "a/b", "a\\b", "c:x"}) {
    ws.send_json({{"command", "skeleton"}, {"name", name}});
    EXPECT_EQ(next_two(), (std::vector<std::string>{"\xf0\x9f\xa6\xb4 Creating skeleton for '" + std::string(name) + "'...",
                                                   "\xe2\x9d\x8c BACKEND ERROR: Access denied"}))
        << name;
  }
  // A name that is not text is refused the same way.
  ws.send_json({{"command", "skeleton"}, {"name", 5}});
  const auto numeric = next_two();
  ASSERT_EQ(numeric.size(), 2u);
  EXPECT_EQ(numeric[1], "\xe2\x9d\x8c BACKEND ERROR: Access denied");

  for (const char* name : {"Taken", "plain-file"}) {
    ws.send_json({{"command", "skeleton"}, {"name", name}});
    EXPECT_EQ(next_two(),
              (std::vector<std::string>{"\xf0\x9f\xa6\xb4 Creating skeleton for '" + std::string(name) + "'...",
                                        "\xe2\x9d\x8c Project '" + std::string(name) + "' already exists."}));
  }
  // Names Windows cannot hold are refused on every system.
  for (const char* name : {"aux", "Con.txt", "lpt1", "name.", "name "}) {
    ws.send_json({{"command", "skeleton"}, {"name", name}});
    EXPECT_EQ(next_two(),
              (std::vector<std::string>{"\xf0\x9f\xa6\xb4 Creating skeleton for '" + std::string(name) + "'...",
                                        "\xe2\x9d\x8c '" + std::string(name) +
                                            "' cannot be a project name: Windows reserves it (CON, PRN, AUX, NUL, "
                                            "COM1-COM9, LPT1-LPT9) or it ends with a dot or a space or holds one of "
                                            "< > : \" | ? * \\ or a control character."}));
  }
  EXPECT_TRUE(ws.drain(800ms).empty());
  EXPECT_EQ(entries(app.projects_dir()), (std::vector<std::string>{"Taken", "plain-file"}));
  EXPECT_EQ(entries(app.projects_dir() / "Taken"), std::vector<std::string>{"main.py"});
  EXPECT_FALSE(fs::exists(app.base_dir() / "vintrel.json"));
}

// The only python3 on PATH cannot make environments. It waits for a go-ahead
// file before failing, so the test can show the server answering while the
// environment is being made.
TEST(Skeleton, InterpreterThatCannotMakeEnvironmentsDoesNotBlockTheServer) {
  const fs::path bin = make_temp_dir("vintrel-fake-python-");
  const fs::path go = bin / "go";
  write_file(bin / "python3", "#!/bin/sh\n"
                              "i=0\n"
                              "while [ ! -e '" + go.string() + "' ] && [ $i -lt 600 ]; do /bin/sleep 0.05; i=$((i+1)); done\n"
                              "printf 'no venv here \\377\\n' >&2\n"
                              "exit 1\n");
  fs::permissions(bin / "python3", fs::perms::owner_all);

  AppOptions options;
  options.env["PATH"] = bin.string();
  App app(options);
  const std::string python = (bin / "python3").string();
  ASSERT_EQ(announced_python(app), python);

  WsClient ws(app.port());
  ws.send_json({{"command", "skeleton"}, {"name", "NoVenv"}});
  const fs::path project = app.projects_dir() / "NoVenv";
  ASSERT_EQ(ws.recv(20s), "\xf0\x9f\xa6\xb4 Creating skeleton for 'NoVenv'...");
  ASSERT_EQ(ws.recv(20s), "Creating virtual environment at " + (project / ".venv").string() + " using " + python + "...");

  // The interpreter is still waiting: other requests are served meanwhile.
  const auto icon = http_request(app.port(), "GET", "/static/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, read_file(test_resource_dir() / "static" / "favicon.ico"));
  WsClient other(app.port());
  other.send_json({{"command", "skeleton"}, {"name", "NoVenv"}});
  EXPECT_EQ(other.drain(1s), (std::vector<std::string>{"\xf0\x9f\xa6\xb4 Creating skeleton for 'NoVenv'...",
                                                        "\xe2\x9d\x8c Project 'NoVenv' already exists."}));
  EXPECT_FALSE(fs::exists(project / "vintrel.json"));

  write_file(go, "");
  EXPECT_EQ(ws.recv_until(DONE, 30s), (std::vector<std::string>{
                                          "\xe2\x9d\x8c Failed to create venv: no venv here \n",
                                          "\xe2\x9c\x85 Skeleton ready. Created knowledgebase.txt.",
                                          DONE,
                                      }));
  expect_skeleton_files(project, false);
  fs::remove_all(bin);
}
