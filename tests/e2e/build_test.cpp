// Building a project through the real executable, with a stand-in PyInstaller:
// a tiny wheel, installed by the build's own pip step from a local wheel
// folder, whose `python -m PyInstaller` records how it was called and writes a
// small executable into --distpath.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/app_runner.hpp"
#include "support/wheels.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vintrel;
using namespace vintrel::test;
using Strings = std::vector<std::string>;

namespace {

// Records {argv, cwd} as one JSON line into $FAKE_PYINSTALLER_LOG, prints a few
// lines on both streams (an empty one and bad bytes among them) and writes
// dist/<name>. A file "fail_build" in the working folder makes it fail;
// "slow_build" makes it take a second and a half.
constexpr const char* FAKE_MAIN = R"PY(
import json, os, sys, time
args = sys.argv[1:]
with open(os.environ["FAKE_PYINSTALLER_LOG"], "a", encoding="utf-8") as log:
    log.write(json.dumps({"argv": sys.orig_argv, "cwd": os.getcwd()}) + "\n")
def opt(name):
    return args[args.index(name) + 1]
print("123 INFO: PyInstaller: stand-in")
print("")
sys.stdout.buffer.write(b"  bytes \xff dropped  \n"); sys.stdout.flush()
print("456 WARNING: on standard error", file=sys.stderr)
if os.path.exists("slow_build"):
    time.sleep(1.5)
if os.path.exists("fail_build"):
    print("ERROR: failing as asked", file=sys.stderr)
    sys.exit(1)
os.makedirs(opt("--distpath"), exist_ok=True)
target = os.path.join(opt("--distpath"), opt("--name"))
with open(target, "w") as exe:
    exe.write("#!/bin/sh\necho built from " + opt("--name") + "\n")
os.chmod(target, 0o755)
print("789 INFO: Build complete!")
)PY";

struct Shared {
  fs::path root;       // removed at the end
  fs::path wheels;     // the local wheel folder pip reads
  fs::path venv;       // one real environment with pip, shared by the projects
};

Shared& shared() {
  static Shared s = [] {
    Shared made;
    made.root = make_temp_dir("vintrel-build-test-");
    made.wheels = made.root / "wheels";
    WheelSpec pyinstaller{.name = "pyinstaller",
                          .files = {{"PyInstaller/__init__.py", "VERSION = '0.0.stand-in'\n"},
                                    {"PyInstaller/__main__.py", FAKE_MAIN}}};
    build_wheel(made.wheels, pyinstaller);
    made.venv = made.root / "venv";
    const std::string cmd = "'" + python3_path() + "' -m venv '" + made.venv.string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    std::string out;
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (!p || ::pclose(p) != 0) throw std::runtime_error("venv creation failed: " + out);
    return made;
  }();
  return s;
}

class BuildTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(shared().root, ec);
  }

  void SetUp() override {
    calls_file_ = shared().root / ("calls-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl");
    app_ = std::make_unique<App>(AppOptions{.env = {{"PIP_NO_INDEX", "1"},
                                                    {"PIP_FIND_LINKS", shared().wheels.string()},
                                                    {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
                                                    {"FAKE_PYINSTALLER_LOG", calls_file_.string()}}});
  }

  fs::path make_project(const std::string& name, const std::optional<std::string>& requirements, bool icon,
                        bool with_venv = true) {
    const fs::path dir = app_->projects_dir() / name;
    fs::create_directories(dir);
    write_file(dir / "main.py", "print('hello')\n");
    if (requirements) write_file(dir / "requirements.txt", *requirements);
    if (icon) write_file(dir / "favicon.ico", std::string(300, 'I'));
    if (with_venv) fs::create_directory_symlink(shared().venv, dir / ".venv");
    return dir;
  }

  // The calls the stand-in recorded, in order.
  std::vector<json> calls() {
    std::vector<json> out;
    std::istringstream in(read_file(calls_file_));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }

  Strings build(const std::string& name, const std::string& last, std::chrono::milliseconds timeout = 120s) {
    WsClient ws(app_->port());
    ws.send_json(json{{"command", "build"}, {"project", name}});
    Strings got = ws.recv_until(last, timeout);
    EXPECT_EQ(ws.drain(300ms), Strings{}) << "nothing follows the last message";
    return got;
  }

  std::unique_ptr<App> app_;
  fs::path calls_file_;
};

Strings expected_argv(const fs::path& dir, const std::string& name, bool windowed, const Strings& hidden,
                      bool icon) {
  Strings a{(dir / ".venv" / "bin" / "python").string(), "-m", "PyInstaller", "--noconfirm", "--onefile"};
  if (windowed) a.push_back("--windowed");
  a.insert(a.end(), {"--name", name, "--distpath", (dir / "dist").string(), "--workpath", (dir / "build").string()});
  a.insert(a.end(), hidden.begin(), hidden.end());
  a.push_back("main.py");
  if (icon) a.insert(a.end(), {"--icon", "favicon.ico"});
  a.insert(a.end(), hidden.begin(), hidden.end());
  return a;
}

}  // namespace

TEST_F(BuildTest, PlainProjectBuildsWithTheExactVector) {
  const fs::path dir = make_project("Plain App", std::nullopt, false);
  const std::string dist = (dir / "dist").string();
  const Strings got = build("Plain App", "🏆 Build Success! Output: " + dist);

  const Strings head{"🔨 Starting PyInstaller build for Plain App...", "Ensuring PyInstaller is installed...",
                     "⚙️ Configured flags: "};
  ASSERT_GE(got.size(), head.size());
  EXPECT_EQ(Strings(got.begin(), got.begin() + 3), head);
  // Output lines: trimmed, bad bytes dropped, the empty line kept; standard
  // error's line somewhere among them.
  Strings build_lines(got.begin() + 3, got.end() - 1);
  Strings out_lines, err_lines;
  for (const auto& l : build_lines) (l.find("WARNING") != std::string::npos ? err_lines : out_lines).push_back(l);
  EXPECT_EQ(out_lines, (Strings{"BUILD: 123 INFO: PyInstaller: stand-in", "BUILD: ", "BUILD: bytes  dropped",
                                "BUILD: 789 INFO: Build complete!"}));
  EXPECT_EQ(err_lines, (Strings{"BUILD: 456 WARNING: on standard error"}));

  const auto recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["argv"].get<Strings>(), expected_argv(dir, "Plain App", false, {}, false));
  EXPECT_EQ(recorded[0]["cwd"].get<std::string>(), fs::canonical(dir).string());
  EXPECT_TRUE(fs::exists(dir / "dist" / "Plain App"));

  // Every message went into the project log too.
  const std::string log = read_file(dir / "vintrel.log");
  for (const auto& m : got) EXPECT_NE(log.find("] " + m + "\n"), std::string::npos) << m;
}

TEST_F(BuildTest, RequirementsChooseOptionsAndIcon) {
  struct Case {
    std::string name, requirements;
    bool icon, windowed;
    Strings hidden;
  } cases[] = {
      {"Gui", "Pillow\ncustomtkinter\n", true, true,
       {"--hidden-import=PIL._tkinter_finder", "--hidden-import=tkinter"}},
      {"Words", "nltk\n", false, false, {"--hidden-import=tkinter"}},
      {"Cutout", "rembg[cpu]\n", false, false, {"--collect-all=rembg", "--hidden-import=onnxruntime"}},
      {"Web", "flask\n", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = make_project(c.name, c.requirements, c.icon);
    const Strings got = build(c.name, "🏆 Build Success! Output: " + (dir / "dist").string());
    std::string flags;
    for (const auto& h : c.hidden) flags += (flags.empty() ? "" : " ") + h;
    Strings head{"🔨 Starting PyInstaller build for " + c.name + "...", "Ensuring PyInstaller is installed..."};
    if (c.icon) head.push_back("🎨 Using favicon.ico for application icon.");
    head.push_back("⚙️ Configured flags: " + flags);
    ASSERT_GT(got.size(), head.size());
    EXPECT_EQ(Strings(got.begin(), got.begin() + static_cast<long>(head.size())), head);
    const auto recorded = calls();
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back()["argv"].get<Strings>(), expected_argv(dir, c.name, c.windowed, c.hidden, c.icon));
  }
}

TEST_F(BuildTest, FailedBuildAndRefusals) {
  const fs::path failing = make_project("Failing", std::nullopt, false);
  write_file(failing / "fail_build", "");
  const Strings got = build("Failing", "❌ Build Failed. See logs above.");
  EXPECT_NE(std::find(got.begin(), got.end(), "BUILD: ERROR: failing as asked"), got.end());
  EXPECT_FALSE(fs::exists(failing / "dist"));

  // No main.py: nothing is started.
  const fs::path empty = make_project("Empty", std::nullopt, false);
  fs::remove(empty / "main.py");
  const auto before = calls().size();
  EXPECT_EQ(build("Empty", "❌ Could not find main.py to build."), (Strings{"❌ Could not find main.py to build."}));
  EXPECT_EQ(calls().size(), before);

  // No environment: the pip start fails and leaves the operation.
  const fs::path bare = make_project("Bare", std::nullopt, false, /*with_venv=*/false);
  const std::string python = (bare / ".venv" / "bin" / "python").string();
  EXPECT_EQ(build("Bare", "❌ BACKEND ERROR: cannot start " + python + ": No such file or directory"),
            (Strings{"🔨 Starting PyInstaller build for Bare...", "Ensuring PyInstaller is installed...",
                     "❌ BACKEND ERROR: cannot start " + python + ": No such file or directory"}));
  const std::string log = read_file(bare / "vintrel.log");
  EXPECT_NE(log.find("Ensuring PyInstaller is installed..."), std::string::npos);
  EXPECT_EQ(log.find("BACKEND ERROR"), std::string::npos);

  // A name that breaks the rule.
  WsClient ws(app_->port());
  ws.send_json(json{{"command", "build"}, {"project", "a/b"}});
  EXPECT_EQ(ws.drain(1500ms), (Strings{"❌ BACKEND ERROR: Access denied"}));
}

TEST_F(BuildTest, ABuildIsNotARunningProgram) {
  const fs::path dir = make_project("Slow", std::nullopt, false);
  write_file(dir / "slow_build", "");
  WsClient builder(app_->port());
  builder.send_json(json{{"command", "build"}, {"project", "Slow"}});
  builder.recv_until("BUILD: 456 WARNING: on standard error", 120s);
  WsClient other(app_->port());
  other.send_json(json{{"command", "stop"}, {"project", "Slow"}});
  EXPECT_EQ(other.recv_until("PROCESS_STOPPED", 10s),
            (Strings{"⚠️ Project is not currently running.", "PROCESS_STOPPED"}));
  builder.recv_until("🏆 Build Success! Output: " + (dir / "dist").string(), 30s);
}
