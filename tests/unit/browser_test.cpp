// Browser launcher: the Windows and POSIX decision tables, the PATH lookup,
// and open_browser carrying a decision out with fake browser programs.
#include "process/browser_launcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace vintrel;

namespace {

// One row of a decision table. When use_default is true no program is chosen, and program is
// empty. In the POSIX rows program is the bare command name, and the test puts the folder in
// front.
struct Case {
  std::string target;
  std::set<std::string> present;  // Windows paths that exist, or command names on PATH
  bool use_default;
  std::string program;
};

// Stands in for the file system. The set is captured by copy, so the callable stays valid when it
// was made from a temporary, as in the POSIX test.
std::function<bool(const std::string&)> exists_in(const std::set<std::string>& present) {
  return [present](const std::string& p) { return present.count(p) > 0; };
}
// Stands in for the PATH lookup: a listed name is found as /opt/bin/<name>, so results do not
// depend on what the machine has installed.
std::function<std::optional<std::string>(const std::string&)> on_path(const std::set<std::string>& present) {
  return [present](const std::string& name) -> std::optional<std::string> {
    if (present.count(name)) return "/opt/bin/" + name;
    return std::nullopt;
  };
}

// Install locations the Windows rows refer to. The lookup must ask for exactly these strings,
// since the fake compares whole paths.
const std::string CHROME = R"(C:\Program Files\Google\Chrome\Application\chrome.exe)";
const std::string CHROME86 = R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)";
const std::string FIREFOX = R"(C:\Program Files\Mozilla Firefox\firefox.exe)";
const std::string FIREFOX86 = R"(C:\Program Files (x86)\Mozilla Firefox\firefox.exe)";
const std::string EDGE = R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)";
const std::string EDGE86 = R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)";

}  // namespace

// Rows with both folders present fix the order of preference, rows with one show that either is
// enough, and the rest must end at the default browser. A known target without an installed
// program and an unknown target are treated alike.
TEST(BrowserChoice, WindowsTable) {
  const std::vector<Case> cases = {
      {"edge", {EDGE, EDGE86}, false, EDGE86},  // x86 first for Edge
      {"edge", {EDGE}, false, EDGE},
      {"chrome", {CHROME, CHROME86}, false, CHROME},  // 64-bit folder first for Chrome
      {"chrome", {CHROME86}, false, CHROME86},
      {"firefox", {FIREFOX86}, false, FIREFOX86},
      {"firefox", {FIREFOX, FIREFOX86}, false, FIREFOX},
      {"firefox", {}, true, ""},
      {"default", {CHROME, EDGE, FIREFOX}, true, ""},
      {"Chrome", {CHROME}, true, ""},  // names compare case-sensitively
      {"opera", {CHROME}, true, ""},
      {"", {CHROME}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("target=" + c.target);
    // The POSIX lookup must not be consulted on Windows.
    auto launch = choose_browser_launch(c.target, 8123, true, exists_in(c.present), on_path({"google-chrome", "firefox"}));
    EXPECT_EQ(launch.use_default, c.use_default);
    EXPECT_EQ(launch.program, c.program);
    if (!c.use_default) {
      // On Windows the first argument is the full path of the program, unlike the bare name
      // expected on POSIX.
      EXPECT_EQ(launch.argv, (std::vector<std::string>{c.program, "http://127.0.0.1:8123"}));
    }
  }
}

// Together the chrome rows fix the order google-chrome, google-chrome-stable, chromium,
// chromium-browser. The opera row has a program of that name on PATH and still expects the
// default, because only known targets are looked up.
TEST(BrowserChoice, PosixTable) {
  const std::vector<Case> cases = {
      {"chrome", {"chromium"}, false, "chromium"},
      {"chrome", {"chromium", "chromium-browser"}, false, "chromium"},
      {"chrome", {"chromium-browser"}, false, "chromium-browser"},
      {"chrome", {"google-chrome-stable", "chromium"}, false, "google-chrome-stable"},
      {"chrome", {"google-chrome", "google-chrome-stable"}, false, "google-chrome"},
      {"firefox", {"firefox"}, false, "firefox"},
      {"firefox", {"chromium"}, true, ""},
      {"edge", {"microsoft-edge-stable"}, false, "microsoft-edge-stable"},
      {"edge", {"microsoft-edge", "microsoft-edge-stable"}, false, "microsoft-edge"},
      {"default", {"chromium", "firefox"}, true, ""},
      {"Chrome", {"chromium"}, true, ""},
      {"opera", {"opera"}, true, ""},
      {"", {"chromium"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("target=" + c.target);
    // The Windows paths are reported as existing, so a launcher that consulted them on POSIX would
    // pick the wrong program for chrome or edge and fail the row.
    auto launch = choose_browser_launch(c.target, 5000, false, exists_in({CHROME, EDGE86}), on_path(c.present));
    EXPECT_EQ(launch.use_default, c.use_default);
    if (!c.use_default) {
      EXPECT_EQ(launch.program, "/opt/bin/" + c.program);
      // Started by its name, with the address as the one argument.
      EXPECT_EQ(launch.argv, (std::vector<std::string>{c.program, "http://127.0.0.1:5000"}));
    }
  }
}

// The highest port: a conversion to a signed 16-bit number would show up as -1.
TEST(BrowserChoice, AddressIsAlwaysLoopback) { EXPECT_EQ(browser_address(65535), "http://127.0.0.1:65535"); }

namespace {

// Owns a new folder under /tmp and deletes it with its contents at the end of the scope. Objects
// that point into the folder should be declared after it, so that they are destroyed first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vintrel-browser-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // With the error_code form a failed removal is ignored; an exception leaving a destructor
    // would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_script(const fs::path& path, const std::string& text, bool executable = true) {
  // The unnamed stream closes the file at the end of the statement. That matters for scripts run
  // next, since Linux refuses to execute a file that is still open for writing.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// A file that cannot be opened gives an empty string, which wait_for_file relies on while the
// program has not written yet.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for a file written by a fake browser (the program runs detached).
std::string wait_for_file(const fs::path& path) {
  // Tries 100 times, 50 ms apart, so about 5 seconds at most. The final line break shows that the
  // echoed line is complete.
  for (int i = 0; i < 100; ++i) {
    std::string text = slurp(path);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After the last try whatever is there is returned, so the caller's comparison fails and shows
  // it.
  return slurp(path);
}

// Replaces PATH for the whole process and puts the old value back at the end of the scope, so that
// later tests in the same run find it again.
class PathOverride {
 public:
  explicit PathOverride(const std::string& value) {
    const char* old = std::getenv("PATH");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv.
    old_ = old ? old : "";
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

}  // namespace

// The first folder holds a firefox without execute permission and a directory called chromium.
// Both must be passed over for the real scripts in the second folder, so a check for mere
// existence would fail here.
TEST(BrowserLookup, FindsFirstExecutableOnPath) {
  TempDir a, b;
  write_script(a.path() / "firefox", "#!/bin/sh\n", /*executable=*/false);
  write_script(b.path() / "firefox", "#!/bin/sh\n");
  fs::create_directory(a.path() / "chromium");  // a folder is not an executable
  write_script(b.path() / "chromium", "#!/bin/sh\n");
  const std::string path_list = a.path().string() + ":" + b.path().string();
  EXPECT_EQ(find_executable_on_path("firefox", path_list), (b.path() / "firefox").string());
  EXPECT_EQ(find_executable_on_path("chromium", path_list), (b.path() / "chromium").string());
  EXPECT_EQ(find_executable_on_path("missing", path_list), std::nullopt);
  // An empty name joined to a PATH entry would give the folder itself, so it has to be rejected as
  // a name.
  EXPECT_EQ(find_executable_on_path("", path_list), std::nullopt);
  EXPECT_EQ(find_executable_on_path("x/firefox", path_list), std::nullopt);
}

// open_browser with fake programs on PATH: each writes its arguments to a file.
TEST(OpenBrowser, StartsTheTableCommandWithTheAddress) {
  TempDir bin;
  const fs::path log = bin.path() / "log.txt";
  // The script appends its name and arguments to the log, so a second program started by mistake
  // would add a line of its own. It needs nothing from PATH: /bin/sh is given in full and echo is
  // built into the shell.
  write_script(bin.path() / "chromium", "#!/bin/sh\necho \"chromium $*\" >> '" + log.string() + "'\n");
  write_script(bin.path() / "xdg-open", "#!/bin/sh\necho \"default $*\" >> '" + log.string() + "'\n");
  // From here PATH holds only the test's folder, so a browser installed on the machine cannot be
  // found or started.
  PathOverride path(bin.path().string());
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  open_browser(4711, "chrome");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // open_browser has to hold the caller for at least this long. steady_clock keeps the measurement
  // independent of changes to the system time.
  EXPECT_GE(waited, std::chrono::milliseconds(1450));
  // Comparing the whole text checks the address and that the log has no line from xdg-open.
  EXPECT_EQ(wait_for_file(log), "chromium http://127.0.0.1:4711\n");
}

TEST(OpenBrowser, FallsBackToTheDefaultBrowserSilently) {
  // Three ways to reach xdg-open: asked for by name, a known browser that is not in the folder,
  // and an unknown target. chromium is there each time and must not be chosen instead.
  for (const std::string target : {"default", "firefox", "opera"}) {
    SCOPED_TRACE(target);
    // A new folder for each round, so the log starts empty and the comparison sees one line.
    TempDir bin;
    const fs::path log = bin.path() / "log.txt";
    write_script(bin.path() / "chromium", "#!/bin/sh\necho \"chromium $*\" >> '" + log.string() + "'\n");
    write_script(bin.path() / "xdg-open", "#!/bin/sh\necho \"default $*\" >> '" + log.string() + "'\n");
    PathOverride path(bin.path().string());
    testing::internal::CaptureStdout();
    open_browser(4712, target);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(wait_for_file(log), "default http://127.0.0.1:4712\n");
  }
}

TEST(OpenBrowser, ReportsAFailedStartAndOpensTheDefault) {
  TempDir bin;
  const fs::path log = bin.path() / "log.txt";
  // Found on PATH but cannot be started: its interpreter does not exist.
  write_script(bin.path() / "firefox", "#!/nonexistent/interpreter\n");
  write_script(bin.path() / "xdg-open", "#!/bin/sh\necho \"default $*\" >> '" + log.string() + "'\n");
  PathOverride path(bin.path().string());
  testing::internal::CaptureStdout();
  open_browser(4713, "firefox");
  const std::string out = testing::internal::GetCapturedStdout();
  // rfind from position 0 tests for a prefix. The rest of the message may contain system error
  // text, so the test only asks that it mentions firefox.
  EXPECT_EQ(out.rfind("Browser launch failed: ", 0), 0u) << out;
  EXPECT_NE(out.find("firefox"), std::string::npos) << out;
  // The failed start must not end the call: the default browser is still opened with the same
  // address.
  EXPECT_EQ(wait_for_file(log), "default http://127.0.0.1:4713\n");
}

// The folder on PATH is empty, so xdg-open is not found either. The call still has to return
// normally, and without a message, unlike the failed start above.
TEST(OpenBrowser, NoDefaultBrowserOpensNothingAndPrintsNothing) {
  TempDir bin;
  PathOverride path(bin.path().string());
  testing::internal::CaptureStdout();
  open_browser(4714, "default");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
