#include "process/browser_launcher.hpp"
#include "base/platform.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "process/child_process.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace vintrel {

std::string browser_address(unsigned port) { return "http://127.0.0.1:" + std::to_string(port); }

const std::vector<std::string>& windows_browser_candidates(const std::string& browser_target) {
  static const std::vector<std::string> none;
  static const std::vector<std::string> chrome = {
      R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
      R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)"};
  static const std::vector<std::string> firefox = {R"(C:\Program Files\Mozilla Firefox\firefox.exe)",
                                                   R"(C:\Program Files (x86)\Mozilla Firefox\firefox.exe)"};
  // Edge ships under "Program Files (x86)" first.
  static const std::vector<std::string> edge = {R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)",
                                                R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)"};
  if (browser_target == "chrome") return chrome;
  if (browser_target == "firefox") return firefox;
  if (browser_target == "edge") return edge;
  return none;
}

const std::vector<std::string>& posix_browser_commands(const std::string& browser_target) {
  static const std::vector<std::string> none;
  static const std::vector<std::string> chrome = {"google-chrome", "google-chrome-stable", "chromium",
                                                  "chromium-browser"};
  static const std::vector<std::string> firefox = {"firefox"};
  static const std::vector<std::string> edge = {"microsoft-edge", "microsoft-edge-stable"};
  if (browser_target == "chrome") return chrome;
  if (browser_target == "firefox") return firefox;
  if (browser_target == "edge") return edge;
  return none;
}

BrowserLaunch choose_browser_launch(const std::string& browser_target, unsigned port, bool is_windows,
                                    const std::function<bool(const std::string&)>& path_exists,
                                    const std::function<std::optional<std::string>(const std::string&)>& find_on_path) {
  const std::string address = browser_address(port);
  BrowserLaunch launch;
  if (browser_target == "default") return launch;
  if (is_windows) {
    for (const auto& candidate : windows_browser_candidates(browser_target)) {
      if (path_exists(candidate)) {
        launch.use_default = false;
        launch.program = candidate;
        launch.argv = {candidate, address};
        return launch;
      }
    }
    return launch;
  }
  for (const auto& command : posix_browser_commands(browser_target)) {
    if (auto found = find_on_path(command)) {
      launch.use_default = false;
      launch.program = *found;
      launch.argv = {command, address};
      return launch;
    }
  }
  return launch;
}

std::optional<std::string> find_executable_on_path(const std::string& name, const std::string& path_list) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    // An empty element of PATH stands for the current folder.
    const std::string folder = end == start ? std::string(".") : path_list.substr(start, end - start);
    const fs::path candidate = path_from_utf8(folder) / path_from_utf8(name);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
#ifdef _WIN32
      return path_to_utf8(candidate);
#else
      if (::access(candidate.c_str(), X_OK) == 0) return path_to_utf8(candidate);
#endif
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::vector<std::string>> default_browser_commands(bool is_macos) {
  if (is_macos) return {{"open"}};
  return {{"xdg-open"}, {"gio", "open"}, {"x-www-browser"}};
}

namespace {

#ifndef _WIN32
// Starts `program` with `argv` in a session of its own (so a Ctrl+C meant for
// the server does not close the browser) with the server's descriptors closed
// and default signal handling. Gives the child's id; the launcher thread reaps
// it (see reap), the server itself never waits for it.
pid_t spawn_detached(const std::string& program, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), program);
  return pid;
}

// Collects the started program's exit so that it leaves no zombie. Only the
// launcher thread waits here; a browser that keeps running keeps this
// (detached) thread waiting, which does not hold up the server's exit.
void reap(pid_t pid) {
  if (pid <= 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}
#endif

std::string current_path_list() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

// Opens the address with the platform's default browser. When the system has
// none, nothing opens and nothing is reported.
void open_default_browser(const std::string& address) {
#ifdef _WIN32
  const std::wstring wide(address.begin(), address.end());
  ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
  pid_t pid = -1;
#ifdef __APPLE__
  const bool macos = true;
#else
  const bool macos = false;
#endif
  const std::string path_list = current_path_list();
  for (auto command : default_browser_commands(macos)) {
    auto found = find_executable_on_path(command.front(), path_list);
    if (!found) continue;
    command.push_back(address);
    try {
      pid = spawn_detached(*found, command);
      break;
    } catch (const std::exception&) {
      // Try the next opener.
    }
  }
  reap(pid);
#endif
}

}  // namespace

void open_browser(unsigned port, const std::string& browser_target) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string address = browser_address(port);
  try {
#ifdef _WIN32
    const bool is_windows = true;
#else
    const bool is_windows = false;
#endif
    const std::string path_list = current_path_list();
    const BrowserLaunch launch = choose_browser_launch(
        browser_target, port, is_windows,
        [](const std::string& p) {
          std::error_code ec;
          return fs::exists(path_from_utf8(p), ec);
        },
        [&](const std::string& name) { return find_executable_on_path(name, path_list); });
    if (launch.use_default) {
      open_default_browser(address);
      return;
    }
#ifdef _WIN32
    std::wstring cmdline = L"\"" + path_from_utf8(launch.program).wstring() + L"\" " + path_from_utf8(address).wstring();
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), launch.program);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
#else
    // Registered: its exit is this thread's to wait for, and what it opens
    // is the user's (never ended at shutdown).
    const pid_t pid = spawn_detached(launch.program, launch.argv);
    register_started_child(static_cast<int>(pid));
    reap(pid);
    forget_started_child(static_cast<int>(pid));
#endif
  } catch (const std::exception& e) {
    std::cout << "Browser launch failed: " << e.what() << std::endl;
    try {
      open_default_browser(address);
    } catch (...) {
      // The launcher ends; the server is not affected.
    }
  }
}

void start_browser_launcher(unsigned port, std::string browser_target) {
  std::thread([port, target = std::move(browser_target)] {
    try {
      open_browser(port, target);
    } catch (...) {
      // Nothing may escape the launcher thread.
    }
  }).detach();
}

}  // namespace vintrel
