// Building a project through the real executable, with a stand-in PyInstaller:
// a tiny wheel, installed by the build's own pip step from a local wheel
// folder, whose `python -m PyInstaller` records how it was called and writes a
// small executable into --distpath, a build recipe (<name>.spec) and a warnings file as
// PyInstaller does. One test builds with the real PyInstaller when its wheels
// are on this machine (support/wheels.hpp), and with the stand-in elsewhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "generation/generation_steps.hpp"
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
with open(opt("--name") + ".spec", "w") as recipe:
    recipe.write("# stand-in build recipe\n")
work = os.path.join(opt("--workpath"), opt("--name"))
os.makedirs(work, exist_ok=True)
with open(os.path.join(work, "warn-" + opt("--name") + ".txt"), "w") as warn:
    warn.write("\nThis file lists modules PyInstaller was not able to find.\n\n")
    if os.path.exists("fake_warnings"):
        warn.write(open("fake_warnings").read())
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

// The paths stand in single quotes for the shell, so spaces in them do no harm, and 2>&1 puts
// Python's error text into the exception. A throw while shared() is making its static leaves that
// static unmade, so the next call tries again.
void make_venv(const fs::path& where) {
  const auto [code, out] = run_command("'" + python3_path() + "' -m venv '" + where.string() + "' 2>&1");
  if (code != 0) throw std::runtime_error("venv creation failed: " + out);
}

// What is too slow to make for each test: the wheels and one environment with pip. The tests share
// it, so what one build installs into venv is there for the next.
struct Shared {
  fs::path root;       // removed at the end
  fs::path wheels;     // the local wheel folder pip reads
  fs::path venv;       // one real environment with pip, shared by the projects
};

// Made on the first call and kept for the rest of the process. The projects' .venv links point
// into root, so it must outlast the tests that use them.
Shared& shared() {
  static Shared s = [] {
    Shared made;
    made.root = make_temp_dir("vintrel-build-test-");
    made.wheels = made.root / "wheels";
    WheelSpec pyinstaller{.name = "pyinstaller",
                          .files = {{"PyInstaller/__init__.py", "VERSION = '0.0.stand-in'\n"},
                                    {"PyInstaller/__main__.py", FAKE_MAIN}}};
    // The requirements the tests' projects name: a build installs them.
    std::vector<WheelSpec> wheels{pyinstaller};
    // A requirement that a test expects to be installed must be listed here, since pip is given no
    // other source. "no-such-package" is absent on purpose: a test below needs it to fail. pip
    // ignores case in names, so "Pillow" finds "pillow".
    for (const char* name : {"pillow", "customtkinter", "nltk", "rembg", "flask", "six", "tinypkg"})
      wheels.push_back(simple_wheel(name));
    build_wheels(made.wheels, wheels);
    made.venv = made.root / "venv";
    make_venv(made.venv);
    return made;
  }();
  return s;
}

// Gives each test its own server with its own projects folder and call log, on top of the shared
// wheels and environment. A test that needs another wheel folder replaces app_ with a server of
// its own settings.
class BuildTest : public ::testing::Test {
 protected:
  // The error code overload keeps a leftover that cannot be removed from failing the suite by an
  // exception.
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(shared().root, ec);
  }

  void SetUp() override {
    calls_file_ = shared().root / ("calls-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl");
    // The server hands these variables down to the pip and PyInstaller processes it starts.
    // PIP_NO_INDEX keeps pip from the package index, so the wheel folder is its only source, and
    // switching off the version check removes a notice that could appear among the compared lines.
    app_ = std::make_unique<App>(AppOptions{.env = {{"PIP_NO_INDEX", "1"},
                                                    {"PIP_FIND_LINKS", shared().wheels.string()},
                                                    {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
                                                    {"FAKE_PYINSTALLER_LOG", calls_file_.string()}}});
  }

  // Lays the project down directly on disk, without the server's own creation. requirements as
  // nullopt means no file at all, which is a different case from an empty one: the build then says
  // nothing about requirements.
  fs::path make_project(const std::string& name, const std::optional<std::string>& requirements, bool icon,
                        bool with_venv = true) {
    const fs::path dir = app_->projects_dir() / name;
    fs::create_directories(dir);
    write_file(dir / "main.py", "print('hello')\n");
    if (requirements) write_file(dir / "requirements.txt", *requirements);
    if (icon) write_file(dir / "favicon.ico", std::string(300, 'I'));
    // A link, not a copy: the project's interpreter path is its own, but packages land in the
    // shared environment. Tests that depend on something being absent pass with_venv as false and
    // make a fresh one.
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

  // Sends one build over a new connection and returns the messages up to and including last. The
  // long default leaves time for the pip step that comes before the build itself.
  Strings build(const std::string& name, const std::string& last, std::chrono::milliseconds timeout = 120s) {
    WsClient ws(app_->port());
    ws.send_json(json{{"command", "build"}, {"project", name}});
    Strings got = ws.recv_until(last, timeout);
    // Listening on for a moment shows that last really ended the build; a stray message after it
    // would otherwise go unnoticed.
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

// The simplest build: no requirements and no icon, so neither has a message and the list of flags
// is empty. The space in the name shows that it travels as a single argument and ends up as the
// file name in dist.
TEST_F(BuildTest, PlainProjectBuildsWithTheExactVector) {
  const fs::path dir = make_project("Plain App", std::nullopt, false);
  const std::string dist = (dir / "dist").string();
  const Strings got = build("Plain App", "🏆 Build Success! Output: " + dist);

  const Strings head{"🔨 Starting PyInstaller build for Plain App...", "Ensuring PyInstaller is installed...",
                     "⚙️ Configured flags: "};
  // Fatal, since the iterators in the next line would run past the end of a shorter list.
  ASSERT_GE(got.size(), head.size());
  EXPECT_EQ(Strings(got.begin(), got.begin() + 3), head);
  // Output lines: trimmed, bad bytes dropped, the empty line kept; standard
  // error's line somewhere among them.
  Strings build_lines(got.begin() + 3, got.end() - 1);
  // The two streams reach the server through separate pipes, so their order relative to each other
  // is not fixed, while within one stream it is. Sorting the lines by stream first makes both
  // comparisons exact.
  Strings out_lines, err_lines;
  for (const auto& l : build_lines) (l.find("WARNING") != std::string::npos ? err_lines : out_lines).push_back(l);
  // The third line was written as two spaces, "bytes ", the byte FF, " dropped" and two spaces.
  // Trimming removes the outer spaces and the bad byte disappears, which leaves the two inner
  // spaces side by side.
  EXPECT_EQ(out_lines, (Strings{"BUILD: 123 INFO: PyInstaller: stand-in", "BUILD: ", "BUILD: bytes  dropped",
                                "BUILD: 789 INFO: Build complete!"}));
  EXPECT_EQ(err_lines, (Strings{"BUILD: 456 WARNING: on standard error"}));

  const auto recorded = calls();
  // Fatal, because the checks below index the first call.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["argv"].get<Strings>(), expected_argv(dir, "Plain App", false, {}, false));
  // getcwd gives the path with links resolved, so the expected folder is resolved as well; a
  // temporary folder may itself lie behind a link.
  EXPECT_EQ(recorded[0]["cwd"].get<std::string>(), fs::canonical(dir).string());
  EXPECT_TRUE(fs::exists(dir / "dist" / "Plain App"));

  // Every message went into the project log too.
  const std::string log = read_file(dir / "vintrel.log");
  // The bracket before the message and the newline after it tie the match to a whole message, so a
  // longer line that merely contains the text does not pass.
  for (const auto& m : got) EXPECT_NE(log.find("] " + m + "\n"), std::string::npos) << m;
}

// Goes through the requirements that change the command line. "Gui" is the one case with an icon,
// "Web" is windowed without any extra import, and "Cutout" shows that the extra in "rembg[cpu]"
// does not hide the package's name.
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
  // The cases share one server and one call log, so the log grows by one call each time round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = make_project(c.name, c.requirements, c.icon);
    const Strings got = build(c.name, "🏆 Build Success! Output: " + (dir / "dist").string());
    // The flags message joins the options with single spaces: for "Gui" it reads
    // "--hidden-import=PIL._tkinter_finder --hidden-import=tkinter", and for "Web" nothing follows
    // the colon and space.
    std::string flags;
    for (const auto& h : c.hidden) flags += (flags.empty() ? "" : " ") + h;
    Strings head{"🔨 Starting PyInstaller build for " + c.name + "...", "Ensuring PyInstaller is installed...",
                 "💰 Installing the project's requirements into its environment..."};
    if (c.icon) {
      head.push_back("🎨 Using favicon.ico for application icon.");
      head.push_back("🎨 The icon applies to Windows builds: PyInstaller leaves it out of a Linux executable.");
    }
    head.push_back("⚙️ Configured flags: " + flags);
    // Strictly greater, as the build's output and the success line still have to follow the head.
    ASSERT_GT(got.size(), head.size());
    EXPECT_EQ(Strings(got.begin(), got.begin() + static_cast<long>(head.size())), head);
    const auto recorded = calls();
    ASSERT_FALSE(recorded.empty());
    // The last recorded call belongs to this case; earlier ones come from the cases before it.
    EXPECT_EQ(recorded.back()["argv"].get<Strings>(), expected_argv(dir, c.name, c.windowed, c.hidden, c.icon));
  }
}

// Four ways for a build to end without an executable: the tool fails, there is no main.py, there
// is no environment, and the name is refused. They differ in how far the build gets and in who
// reports the failure.
TEST_F(BuildTest, FailedBuildAndRefusals) {
  const fs::path failing = make_project("Failing", std::nullopt, false);
  write_file(failing / "fail_build", "");
  const Strings got = build("Failing", "❌ Build Failed. See logs above.");
  EXPECT_NE(std::find(got.begin(), got.end(), "BUILD: ERROR: failing as asked"), got.end());
  EXPECT_FALSE(fs::exists(failing / "dist"));

  // No main.py: nothing is started.
  const fs::path empty = make_project("Empty", std::nullopt, false);
  fs::remove(empty / "main.py");
  // The failed build above has already recorded a call, so the count is compared with its earlier
  // value and not with zero.
  const auto before = calls().size();
  EXPECT_EQ(build("Empty", "❌ Could not find main.py to build."), (Strings{"❌ Could not find main.py to build."}));
  EXPECT_EQ(calls().size(), before);

  // No environment: the pip start fails and leaves the operation.
  const fs::path bare = make_project("Bare", std::nullopt, false, /*with_venv=*/false);
  const std::string python = (bare / ".venv" / "bin" / "python").string();
  // The full list shows where it stops: the first two messages are out, then starting the
  // interpreter fails, and the error arrives as a BACKEND ERROR with the path that could not be
  // started.
  EXPECT_EQ(build("Bare", "❌ BACKEND ERROR: cannot start " + python + ": No such file or directory"),
            (Strings{"🔨 Starting PyInstaller build for Bare...", "Ensuring PyInstaller is installed...",
                     "❌ BACKEND ERROR: cannot start " + python + ": No such file or directory"}));
  const std::string log = read_file(bare / "vintrel.log");
  EXPECT_NE(log.find("Ensuring PyInstaller is installed..."), std::string::npos);
  // The lines before the failure are in the project's log, but the error itself is not: it reached
  // the client alone.
  EXPECT_EQ(log.find("BACKEND ERROR"), std::string::npos);

  // A name that breaks the rule.
  WsClient ws(app_->port());
  ws.send_json(json{{"command", "build"}, {"project", "a/b"}});
  // Collects all that arrives in the time given instead of waiting for one line, so a second
  // message, or a build that started after all, would show.
  EXPECT_EQ(ws.drain(1500ms), (Strings{"❌ BACKEND ERROR: Access denied"}));
}

// A stop request for a program must leave a build alone. One connection builds while a second
// sends the stop, which has to answer that nothing is running, and the build must still succeed.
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
  // Reaching the success line proves that the stop did not end the build.
  builder.recv_until("🏆 Build Success! Output: " + (dir / "dist").string(), 30s);
}

namespace {

// Compares whole lines, not parts of them.
bool contains(const Strings& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The names the generation context would list for the project.
Strings existing_files_named(const fs::path& dir, const std::string& name) {
  // The marker with its space is 16 characters long, so the list starts right after it. "main.py,
  // helper.py" splits at the comma into "main.py" and " helper.py", and the leading space is then
  // cut. The list is taken to run to the end of the context, so text added after it would end up
  // in the last name.
  const std::string context = assemble_generation_context(dir, "", name);
  const std::string list = context.substr(context.find("EXISTING_FILES: ") + 16);
  Strings names;
  std::istringstream in(list);
  for (std::string n; std::getline(in, n, ',');) names.push_back(n.substr(n.starts_with(" ") ? 1 : 0));
  return names;
}

}  // namespace

// A requirement that the environment lacks is installed by the build, so the
// executable holds it; a module that nothing provides is named by the build.
// With the real PyInstaller the executable is run.
TEST_F(BuildTest, RequirementsAreInstalledAndMissingModulesNamed) {
  const std::optional<fs::path> real = real_pyinstaller_wheels();
  std::cout << (real ? "real PyInstaller from " + real->string() : std::string("stand-in PyInstaller")) << "\n";
  // Replaces the server that SetUp started, because the wheel folder is fixed in the environment
  // at the start and may have to be the one with the real PyInstaller.
  app_ = std::make_unique<App>(AppOptions{.env = {{"PIP_NO_INDEX", "1"},
                                                  {"PIP_FIND_LINKS", real ? real->string() : shared().wheels.string()},
                                                  {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
                                                  {"FAKE_PYINSTALLER_LOG", calls_file_.string()}}});
  const std::string name = "needsix";
  const fs::path dir = make_project(name, "six\n", /*icon=*/true, /*with_venv=*/false);
  make_venv(dir / ".venv");
  // optional_thing may be missing without harm, six must be bundled, and helper fails at once on
  // its first import. Printing with flush puts the six line out before that failure ends the
  // program.
  write_file(dir / "main.py",
             "try:\n    import optional_thing\nexcept ImportError:\n    optional_thing = None\n"
             "import six\nprint('six', six.__version__, flush=True)\nimport helper\n");
  // One import runs as soon as helper is loaded and the other only if later() is called, which
  // nothing does; the build should name the first and pass over the second.
  write_file(dir / "helper.py", "import not_installed_mod\n\ndef later():\n    import delayed_missing\n");
  if (!real) {
    // What the real PyInstaller writes for this project.
    write_file(dir / "fake_warnings",
               "missing module named 'org.python' - imported by copy (optional)\n"
               "missing module named pwd - imported by posixpath (delayed, conditional), shutil (delayed, optional)\n"
               "missing module named delayed_missing - imported by helper (delayed)\n"
               "missing module named not_installed_mod - imported by helper (top-level)\n"
               "missing module named optional_thing - imported by " + (dir / "main.py").string() + " (optional)\n");
  }

  const Strings got = build(name, "🏆 Build Success! Output: " + (dir / "dist").string(), 580s);
  EXPECT_TRUE(contains(got, "💰 Installing the project's requirements into its environment...")) << json(got).dump();
  Strings missing;
  for (const auto& l : got)
    if (l.starts_with("⚠️ PyInstaller did not find")) missing.push_back(l);
  // Of the five modules in the warnings file one is expected. org.python and optional_thing are
  // marked optional, pwd delayed with conditional or optional, and delayed_missing delayed;
  // not_installed_mod alone is top-level, so it will certainly be needed when helper loads.
  EXPECT_EQ(missing, (Strings{"⚠️ PyInstaller did not find module 'not_installed_mod', which helper.py imports: the "
                              "executable will stop with ModuleNotFoundError when it gets there."}));
  EXPECT_TRUE(contains(got, "🎨 The icon applies to Windows builds: PyInstaller leaves it out of a Linux executable."));
  // Asks the project's own interpreter, whose exit code is 0 only if the import works.
  const auto [six_code, six_out] = run_command("'" + (dir / ".venv" / "bin" / "python").string() + "' -c 'import six'");
  EXPECT_EQ(six_code, 0) << "six is in the environment";

  if (real) {
    // Started from the root folder, so the executable cannot pick up helper.py or the environment
    // from the project through its working directory.
    const auto [code, out] = run_command("cd / && '" + (dir / "dist" / name).string() + "' 2>&1");
    // Both texts are needed: the first shows that six was bundled and main.py ran, the second that
    // it then stopped at the module the build had named. The version must be that of the six wheel
    // in the real wheel folder.
    EXPECT_NE(out.find("six 1.17.0"), std::string::npos) << out;
    EXPECT_NE(out.find("No module named 'not_installed_mod'"), std::string::npos) << out;
    EXPECT_NE(code, 0);
  }

  // What the build left in the project stays out of the next generation's context.
  ASSERT_TRUE(fs::exists(dir / (name + ".spec")));
  ASSERT_TRUE(fs::exists(dir / "build" / name / ("warn-" + name + ".txt")));
  const Strings listed = existing_files_named(dir, name);
  // Shows that the list was found and split properly, so that a missing name below means left out
  // and not an empty list.
  EXPECT_TRUE(contains(listed, "main.py") && contains(listed, "helper.py")) << json(listed).dump();
  EXPECT_FALSE(contains(listed, name + ".spec")) << json(listed).dump();
  // Walks everything under build, folders included, and compares by bare name.
  for (const auto& entry : fs::recursive_directory_iterator(dir / "build"))
    EXPECT_FALSE(contains(listed, entry.path().filename().string())) << entry.path();
}

// One requirement of each kind: tinypkg has a wheel, no-such-package has none, and tkinter is
// passed over. The build must stop at the second and must not blame the third.
TEST_F(BuildTest, RequirementThatCannotBeInstalledStopsTheBuild) {
  // tkinter is a standard-library name pip cannot install: passed over, as the
  // generation's installer does.
  const fs::path dir = make_project("Unmet", "tinypkg\nno-such-package\ntkinter\n", false);
  const Strings got = build("Unmet", "❌ Build Failed. See logs above.");
  // Compared in full, so a successful install that added lines, or tkinter among the names, would
  // fail the test. pip's own errors follow the message that explains them, and the usual closing
  // line still comes last.
  const Strings expected{
      "🔨 Starting PyInstaller build for Unmet...", "Ensuring PyInstaller is installed...",
      "💰 Installing the project's requirements into its environment...",
      "❌ Requirements that could not be installed: no-such-package. The executable would stop when it imports "
      "them, so the build does not go on.",
      "PIP: ERROR: Could not find a version that satisfies the requirement no-such-package (from versions: none)",
      "PIP: ERROR: No matching distribution found for no-such-package", "❌ Build Failed. See logs above."};
  EXPECT_EQ(got, expected);
  // The call log belongs to this test alone, so empty means that the tool was never started here.
  EXPECT_TRUE(calls().empty()) << "PyInstaller was not started";
  EXPECT_FALSE(fs::exists(dir / "dist"));
}

// A failed install of PyInstaller is a warning and not the end, unlike a failed requirement: the
// build goes on, as an installed copy might still serve, and ends when the module turns out to be
// missing.
TEST_F(BuildTest, PyInstallerThatCannotBeInstalledShowsPipsLines) {
  // An empty folder as pip's only source makes the install fail without any network.
  const fs::path no_wheels = shared().root / "no-wheels";
  fs::create_directories(no_wheels);
  app_ = std::make_unique<App>(AppOptions{.env = {{"PIP_NO_INDEX", "1"},
                                                  {"PIP_FIND_LINKS", no_wheels.string()},
                                                  {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}}});
  const fs::path dir = make_project("NoTool", std::nullopt, false, /*with_venv=*/false);
  make_venv(dir / ".venv");
  const Strings got = build("NoTool", "❌ Build Failed. See logs above.");
  const std::string python = (dir / ".venv" / "bin" / "python").string();
  // pip's two error lines come first, then the empty flags, then Python's own complaint, which
  // begins with the path of the interpreter and carries the BUILD prefix because it comes from the
  // build step.
  EXPECT_EQ(got, (Strings{"🔨 Starting PyInstaller build for NoTool...", "Ensuring PyInstaller is installed...",
                          "⚠️ pip could not install PyInstaller (exit code 1):",
                          "PIP: ERROR: Could not find a version that satisfies the requirement pyinstaller (from "
                          "versions: none)",
                          "PIP: ERROR: No matching distribution found for pyinstaller", "⚙️ Configured flags: ",
                          "BUILD: " + python + ": No module named PyInstaller", "❌ Build Failed. See logs above."}));
}
