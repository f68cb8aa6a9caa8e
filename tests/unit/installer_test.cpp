// The dependency installer: its line rules, and the whole operation against a
// scripted stand-in for an environment's pip (real pip runs are in the e2e
// generate test). The stand-in records each argument vector and answers from
// a table: exit code, standard output and standard error bytes per argument.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <random>

#include "python/installer.hpp"
#include "python/venv.hpp"
#include "support/wheels.hpp"

namespace fs = std::filesystem;
using vintrel::json;
namespace net = boost::asio;

namespace {

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Answer of the stand-in pip for one argument: exit code, stdout, stderr.
struct Answer {
  int code = 0;
  std::string out;
  std::string err;
};

class Installer : public ::testing::Test {
 protected:
  fs::path project;
  std::string pip;

  void SetUp() override {
    std::mt19937_64 rng{std::random_device{}()};
    project = fs::temp_directory_path() / ("vintrel-inst-" + std::to_string(rng()));
    fs::create_directories(project);
    pip = vintrel::get_venv_pip_executable(project.string());
  }
  void TearDown() override { fs::remove_all(project); }

  // Installs the stand-in pip. `answers` maps the last argument ("-r" for the
  // bulk run) to its answer; other arguments succeed silently.
  void make_pip(const std::map<std::string, Answer>& answers) {
    json table = json::object();
    for (const auto& [arg, a] : answers) table[arg] = {{"code", a.code}, {"out", hex(a.out)}, {"err", hex(a.err)}};
    write(fs::path(pip).parent_path() / "answers.json", table.dump());
    write(pip, "#!" + vintrel::test::wheel_builder_python() + "\n" + R"PY(
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "calls.jsonl"), "a", encoding="utf-8") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
table = json.load(open(os.path.join(here, "answers.json"), encoding="utf-8"))
key = "-r" if sys.argv[1:3] == ["install", "-r"] else sys.argv[-1]
a = table.get(key, {"code": 0, "out": "", "err": ""})
sys.stdout.buffer.write(bytes.fromhex(a["out"]))
sys.stderr.buffer.write(bytes.fromhex(a["err"]))
sys.exit(a["code"])
)PY");
    fs::permissions(pip, fs::perms::owner_all);
  }

  // Argument vectors the stand-in received, in order.
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(fs::path(pip).parent_path() / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).get<std::vector<std::string>>());
    return out;
  }

  // Runs install_dependencies to its end; gives the messages and the failure
  // text that left it ("" when it returned normally).
  std::pair<std::vector<std::string>, std::string> install() {
    net::io_context ioc;
    std::vector<std::string> messages;
    std::string failure;
    vintrel::LogFn log = [&](std::string m) -> net::awaitable<void> {
      messages.push_back(std::move(m));
      co_return;
    };
    net::co_spawn(ioc, vintrel::install_dependencies(project, log), [&](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        failure = ex.what();
        if (failure.empty()) failure = "(empty failure text)";
      }
    });
    ioc.run();
    return {messages, failure};
  }

  std::vector<std::string> bulk_call() { return {"install", "-r", (project / "requirements.txt").string()}; }
};

const std::string WARN = "⚠️ Bulk install failed. Switching to individual package installation...";

}  // namespace

TEST(InstallerRules, FallbackRequirementLines) {
  EXPECT_EQ(vintrel::fallback_requirements("a\n#c\n  # indented\n\n \t \r\nb==1.0 ; python_version>'3'  \r\nc\rd"),
            (std::vector<std::string>{"a", "# indented", "b==1.0 ; python_version>'3'", "c", "d"}));
  // Unicode white space is trimmed; a line of it alone is blank; duplicates stay.
  EXPECT_EQ(vintrel::fallback_requirements("\xc2\xa0x\xe2\x80\x83\n\xe3\x80\x80\nx\n\x0b\x0c\n"),
            (std::vector<std::string>{"x", "x"}));
  EXPECT_TRUE(vintrel::fallback_requirements("#only\n\n#comments").empty());
}

TEST(InstallerRules, StripUnicodeSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\n\r\x0b\x0c\x1c\x1f", ""},
      {"\xc2\x85" "a b" "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f", "a b"},
      {"\xe1\x9a\x80x\xe2\x80\x80\xe2\x80\x8a", "x"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is no white space
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(vintrel::strip_unicode_space(c.in), c.out) << c.in;
}

TEST(InstallerRules, StandardLibraryNamesAndErrorLine) {
  for (const char* s : {"tkinter", "customtkinter", "pysqlite3-binary", "x tkinter y"})
    EXPECT_TRUE(vintrel::names_standard_library_module(s)) << s;
  for (const char* s : {"Tkinter", "SQLITE3", "sqlite", "tk"}) EXPECT_FALSE(vintrel::names_standard_library_module(s)) << s;

  struct Case {
    std::string err;
    std::string line;
  } cases[] = {{"", ""}, {"\nsecond", ""}, {"one", "one"}, {"one\r\ntwo\n", "one\r"}, {"ERROR: x\nmore\n", "ERROR: x"}};
  for (const auto& c : cases) EXPECT_EQ(vintrel::first_error_line(c.err, "r"), c.line) << c.err;
  EXPECT_THROW(vintrel::first_error_line("ok\n\xff", "r"), std::runtime_error);
}

TEST_F(Installer, NothingToDoOrNoPip) {
  // No requirements.txt: one message, whether or not the environment exists.
  EXPECT_EQ(install().first, std::vector<std::string>{"No requirements.txt found. Skipping installation."});
  make_pip({});
  EXPECT_EQ(install().first, std::vector<std::string>{"No requirements.txt found. Skipping installation."});
  EXPECT_TRUE(calls().empty());

  fs::remove_all(project / ".venv");
  write(project / "requirements.txt", "flask\n");
  EXPECT_EQ(install().first,
            std::vector<std::string>{"❌ Pip not found at " + pip + ". Virtualenv might be corrupted."});
}

TEST_F(Installer, BulkSuccess) {
  write(project / "requirements.txt", "");
  make_pip({});
  // Empty output: only the two messages; the bulk run happens even for an empty file.
  EXPECT_EQ(install(), (std::pair<std::vector<std::string>, std::string>{
                           {"Installing dependencies using " + pip + "...", "✅ Dependencies installed successfully."},
                           ""}));
  EXPECT_EQ(calls(), std::vector<std::vector<std::string>>{bulk_call()});

  // Output arrives whole as one message, undecodable bytes dropped, final line break kept;
  // the error output of a successful bulk run is not shown.
  make_pip({{"-r", {0, "Collecting a\r\nDone \xff\xfe" "ok\n", "WARNING: noise\n"}}});
  EXPECT_EQ(install().first, (std::vector<std::string>{"Installing dependencies using " + pip + "...",
                                                       "Collecting a\r\nDone ok\n",
                                                       "✅ Dependencies installed successfully."}));
}

TEST_F(Installer, FallbackReportsEachLine) {
  write(project / "requirements.txt",
        "good==1.0\n  # indented comment\ntkinter\n#real comment\n\n \t\nTkinter\r\nquiet\ncustomtkinter\n"
        "crlf\ngood==1.0\nwith spaces ; extra\n");
  make_pip({{"-r", {1, "bulk stdout\n", "bulk stderr\n"}},
            {"# indented comment", {1, "", "ERROR: Invalid requirement: '# indented comment'\nhint\n"}},
            {"tkinter", {1, "", "ERROR: No matching distribution found for tkinter\n"}},
            {"Tkinter", {1, "", "ERROR: Could not find Tkinter\n"}},
            {"quiet", {1, "", ""}},
            {"customtkinter", {1, "", "whatever"}},
            {"crlf", {2, "out is dropped\n", "first\r\nsecond\r\n"}},
            {"with spaces ; extra", {0, "", ""}}});
  const auto [messages, failure] = install();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Installing dependencies using " + pip + "...",
                          WARN,
                          "  [OK] good==1.0",
                          "  [FAIL] # indented comment: ERROR: Invalid requirement: '# indented comment'",
                          "  [SKIP] 'tkinter' is a Standard Library module.",
                          "  [FAIL] Tkinter: ERROR: Could not find Tkinter",
                          "  [FAIL] quiet: ",
                          "  [SKIP] 'customtkinter' is a Standard Library module.",
                          "  [FAIL] crlf: first\r",
                          "  [OK] good==1.0",
                          "  [OK] with spaces ; extra",
                          "🏁 Installation complete: 3 installed, 6 skipped/failed.",
                      }));
  // Each requirement is one argument exactly as trimmed, run one after another in file order.
  std::vector<std::vector<std::string>> expected{bulk_call()};
  for (const char* r : {"good==1.0", "# indented comment", "tkinter", "Tkinter", "quiet", "customtkinter", "crlf",
                        "good==1.0", "with spaces ; extra"})
    expected.push_back({"install", r});
  EXPECT_EQ(calls(), expected);
}

TEST_F(Installer, FallbackOverCommentsOnly) {
  write(project / "requirements.txt", "#a\n\n   \n#b");
  make_pip({{"-r", {1, "", ""}}});
  EXPECT_EQ(install().first, (std::vector<std::string>{"Installing dependencies using " + pip + "...", WARN,
                                                       "🏁 Installation complete: 0 installed, 0 skipped/failed."}));
  EXPECT_EQ(calls(), std::vector<std::vector<std::string>>{bulk_call()});
}

TEST_F(Installer, ErrorOutputThatIsNotUtf8LeavesTheOperation) {
  write(project / "requirements.txt", "first\nbroken\nlater\n");
  make_pip({{"-r", {1, "", ""}}, {"broken", {1, "", "bad \xff byte\n"}}, {"later", {1, "", "x"}}});
  const auto [messages, failure] = install();
  EXPECT_NE(failure, "");
  EXPECT_NE(failure.find("broken"), std::string::npos) << failure;
  // The failing line gets no message, later lines are not tried, no closing count.
  EXPECT_EQ(messages, (std::vector<std::string>{"Installing dependencies using " + pip + "...", WARN, "  [OK] first"}));
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(Installer, RequirementsUnreadableInFallbackLeavesTheOperation) {
  write(project / "requirements.txt", "ok\n\xff\n");
  make_pip({{"-r", {1, "", ""}}});
  const auto [messages, failure] = install();
  EXPECT_NE(failure, "");
  EXPECT_EQ(messages, (std::vector<std::string>{"Installing dependencies using " + pip + "...", WARN}));
}

TEST_F(Installer, PipThatCannotStartLeavesTheOperation) {
  write(project / "requirements.txt", "x\n");
  write(pip, "not a program");
  fs::permissions(pip, fs::perms::owner_read | fs::perms::owner_write);  // exists, not executable
  const auto [messages, failure] = install();
  EXPECT_NE(failure, "");
  EXPECT_EQ(messages, std::vector<std::string>{"Installing dependencies using " + pip + "..."});
}

// An undo never removes the environment's own tooling.
TEST(UndoRequirements, PipSetuptoolsAndWheelAreNeverUninstalled) {
  struct Case {
    std::string before, after;
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases = {
      {"pip\nsetuptools\nwheel\nrequests\n", "", {"requests"}},
      {"PIP>=23\nSetupTools==68\nWheel\n", "flask\n", {}},
      {"Foo_Bar.baz==1\nflask\n", "flask\n", {"foo-bar-baz"}},
      {"# pip\n-r other.txt\nnumpy\n", "numpy\n", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vintrel::packages_no_longer_required(c.before, c.after), c.removed) << c.before;
}
