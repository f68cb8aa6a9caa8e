// Browser launcher: opens the page in a browser shortly after start-up.
//
// The choice of what to start is made by pure functions (the candidate tables
// and `choose_browser_launch`), so the Windows and the POSIX decisions are both
// testable on any machine; `open_browser` only carries the choice out.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vintrel {

// "http://127.0.0.1:{port}": the loopback address, whatever HOST says.
std::string browser_address(unsigned port);

// Candidate executables on Windows for "chrome", "firefox" and "edge" (exact,
// case-sensitive names), in the order they are tried; empty for any other name.
const std::vector<std::string>& windows_browser_candidates(const std::string& browser_target);
// Commands looked up on PATH on every other system, in the order they are tried.
const std::vector<std::string>& posix_browser_commands(const std::string& browser_target);

// What the launcher decided to start.
struct BrowserLaunch {
  bool use_default = true;        // open the address in the system's default browser
  std::string program;            // executable path (Windows) or resolved command path
  std::vector<std::string> argv;  // full argument vector (argv[0] first); the address last
};

// Decides what to start. `path_exists` tests a Windows candidate path;
// `find_on_path` looks a command name up in the folders of PATH and gives the
// path of the executable found. Names without a table entry, and names whose
// candidates are all missing, open the default browser.
BrowserLaunch choose_browser_launch(const std::string& browser_target, unsigned port, bool is_windows,
                                    const std::function<bool(const std::string&)>& path_exists,
                                    const std::function<std::optional<std::string>(const std::string&)>& find_on_path);

// Looks `name` up in the folders of `path_list` (colon-separated): the first
// regular, executable file found. A name with a slash is not looked up.
std::optional<std::string> find_executable_on_path(const std::string& name, const std::string& path_list);

// Commands that open a URL in the desktop's default browser on POSIX systems,
// tried in this order; the URL is appended as the last argument.
std::vector<std::vector<std::string>> default_browser_commands(bool is_macos);

// Waits 1.5 s, then opens the page. Runs on the launcher thread; reports
// nothing to its caller. A failure prints "Browser launch failed: {e}" and
// falls back to the default browser.
void open_browser(unsigned port, const std::string& browser_target);

// Starts `open_browser` on a detached thread of its own and returns at once.
void start_browser_launcher(unsigned port, std::string browser_target);

}  // namespace vintrel
