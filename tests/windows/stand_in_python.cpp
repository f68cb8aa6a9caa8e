// A stand-in Python interpreter for Windows tests (there is no Windows Python
// on the build machine). It answers the few command forms Vintrel uses:
//
//   python.exe -m venv DIR         makes DIR\Scripts\python.exe, pythonw.exe
//                                  and pip.exe (copies of itself) and pyvenv.cfg
//   python.exe -m pip install ...  prints pip-like lines, exit 0 (requirements
//                                  files read, and output written, in code page
//                                  1252 unless in UTF-8 mode, as Python does)
//   pip.exe install ...            the same (started under the name pip.exe)
//   python.exe -m PyInstaller ... --name N --distpath D ...
//                                  writes D\N.exe (a copy of itself), exit 0
//   python.exe SCRIPT              runs the "#!stand-in" lines of SCRIPT:
//       out TEXT / err TEXT        a line on standard output / error
//       print TEXT                 TEXT as Python's print() writes it: in code
//                                  page 1252 unless PYTHONIOENCODING/PYTHONUTF8
//                                  ask for UTF-8; UnicodeEncodeError, exit 1,
//                                  for what 1252 lacks
//       self                       prints "self:" and its own path
//       cwd / env NAME / argv      prints the working folder, a variable, args
//       ignore-break               Ctrl+Break is caught and ignored from now on
//       child FILE                 starts a copy of itself that rewrites FILE
//                                  with a counter every 50 ms, forever
//       detach FILE                the same child, detached as a viewer that
//                                  os.startfile opens is: no console, no
//                                  inherited handles (it stays in the job)
//       sleep MS / forever         waits; forever never returns
//       hold MS FILE               keeps FILE open without delete sharing for MS ms
//       exit N                     ends with code N
//     A script without such lines prints "stand-in ran SCRIPT" on standard
//     output and "stand-in stderr" on standard error and ends with 0.
//   python.exe --heartbeat FILE    (the child above)
//   python.exe --end-session       sends WM_QUERYENDSESSION and WM_ENDSESSION
//                                  to Vintrel's hidden window, as Windows
//                                  does at log-off (Wine's wineboot does not)
// Copied into a folder named Microsoft\WindowsApps it is the Store's stand-in
// alias instead: whatever it is asked, it prints "Python was not found; ..."
// on standard error and ends with 9009.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string env_var(const wchar_t* name) {
  wchar_t buf[256];
  const DWORD n = GetEnvironmentVariableW(name, buf, 256);
  return n && n < 256 ? utf8(std::wstring(buf, n)) : std::string();
}

// Python writes pipes in the ANSI code page (1252 on a Western machine)
// unless PYTHONIOENCODING or UTF-8 mode says otherwise; so does the stand-in.
bool utf8_output() {
  std::string enc = env_var(L"PYTHONIOENCODING");
  for (char& c : enc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return enc.rfind("utf", 0) == 0 || env_var(L"PYTHONUTF8") == "1";
}

// UTF-8 text as the stream would carry it; nullopt when code page 1252 has
// no character for part of it (Python's UnicodeEncodeError).
bool encode_for_output(const std::string& text, std::string& bytes) {
  if (utf8_output()) {
    bytes = text;
    return true;
  }
  const std::wstring w = wide(text);
  if (w.empty()) {
    bytes.clear();
    return true;
  }
  BOOL lossy = FALSE;
  const int n = WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, &lossy);
  bytes.assign(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, w.data(), static_cast<int>(w.size()), bytes.data(), n, nullptr,
                      &lossy);
  return !lossy;
}

// A file's text as Python reads it: UTF-8 in UTF-8 mode, else code page 1252.
std::string decode_file_text(const std::string& bytes) {
  if (env_var(L"PYTHONUTF8") == "1") return bytes;
  const int n = MultiByteToWideChar(1252, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(1252, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
  return utf8(w);
}

void out(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}
void err(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::wstring self_path() {
  wchar_t buf[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return std::wstring(buf, n);
}

bool copy_self(const std::wstring& to) { return CopyFileW(self_path().c_str(), to.c_str(), FALSE) != 0; }

BOOL WINAPI ignore_break(DWORD event) {
  if (event == CTRL_BREAK_EVENT || event == CTRL_C_EVENT) {
    out("stand-in: ignoring the console event");
    return TRUE;
  }
  return FALSE;
}

int pip(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "install") {
    out("pip 23.0.1 (stand-in)");
    return 0;
  }
  std::vector<std::string> names;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-r" && i + 1 < args.size()) {
      std::ifstream in(wide(args[++i]).c_str());
      std::stringstream whole;
      whole << in.rdbuf();
      std::istringstream lines(decode_file_text(whole.str()));
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] != '#') names.push_back(line);
      }
    } else if (args[i].rfind("-", 0) != 0) {
      names.push_back(args[i]);
    }
  }
  // pip's own output goes through the stream's encoding too (replacing what
  // the code page lacks, as pip does).
  auto say = [](const std::string& text) {
    std::string bytes;
    encode_for_output(text, bytes);
    std::fputs((bytes + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  for (const auto& n : names) say("Collecting " + n);
  std::string all;
  for (const auto& n : names) all += " " + n;
  say("Successfully installed" + all);
  return 0;
}

int venv(const std::string& dir) {
  const std::wstring d = wide(dir);
  const std::wstring scripts = d + L"\\Scripts";
  CreateDirectoryW(d.c_str(), nullptr);
  CreateDirectoryW(scripts.c_str(), nullptr);
  if (!copy_self(scripts + L"\\python.exe") || !copy_self(scripts + L"\\pythonw.exe") ||
      !copy_self(scripts + L"\\pip.exe")) {
    err("Error: cannot create the environment in " + dir);
    return 1;
  }
  std::ofstream((d + L"\\pyvenv.cfg").c_str()) << "home = stand-in\nversion = 3.11.2\n";
  return 0;
}

int pyinstaller(const std::vector<std::string>& args) {
  std::string name = "main", dist = "dist";
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--name") name = args[i + 1];
    if (args[i] == "--distpath") dist = args[i + 1];
  }
  err("INFO: PyInstaller: 6.0 (stand-in)");
  CreateDirectoryW(wide(dist).c_str(), nullptr);
  if (!copy_self(wide(dist + "\\" + name + ".exe"))) {
    err("ERROR: cannot write " + dist);
    return 1;
  }
  err("INFO: Building EXE from EXE-00.toc completed successfully.");
  return 0;
}

[[noreturn]] void heartbeat(const std::string& file) {
  for (unsigned long n = 0;; ++n) {
    std::ofstream(wide(file).c_str(), std::ios::trunc) << n << "\n";
    Sleep(50);
  }
}

bool start_child(const std::string& file, bool detached = false) {
  std::wstring cmd = L"\"" + self_path() + L"\" --heartbeat \"" + wide(file) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Inherits the console and the output handles, like a program's helper
  // would; a detached one neither, like a viewer the shell opens.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, detached ? FALSE : TRUE,
                      detached ? DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP : 0, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

int run_script(const std::string& script, const std::vector<std::string>& all_args) {
  std::ifstream in(wide(script).c_str(), std::ios::binary);
  if (!in) {
    err("stand-in: can't open file '" + script + "'");
    return 2;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> commands;
  std::istringstream lines(ss.str());
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string marker = "#!stand-in ";
    if (line.rfind(marker, 0) == 0) commands.push_back(line.substr(marker.size()));
  }
  if (commands.empty()) {
    out("stand-in ran " + script);
    err("stand-in stderr");
    return 0;
  }
  for (const auto& c : commands) {
    const auto sp = c.find(' ');
    const std::string verb = c.substr(0, sp);
    const std::string arg = sp == std::string::npos ? std::string() : c.substr(sp + 1);
    if (verb == "out") out(arg);
    else if (verb == "print") {
      std::string bytes;
      if (!encode_for_output(arg, bytes)) {
        err("UnicodeEncodeError: 'charmap' codec can't encode character: character maps to <undefined>");
        return 1;
      }
      std::fputs((bytes + "\n").c_str(), stdout);
      std::fflush(stdout);
    } else if (verb == "self") out("self:" + utf8(self_path()));
    else if (verb == "err") err(arg);
    else if (verb == "cwd") {
      wchar_t buf[32768];
      out(utf8(std::wstring(buf, GetCurrentDirectoryW(32768, buf))));
    } else if (verb == "env") {
      wchar_t buf[32768];
      const DWORD n = GetEnvironmentVariableW(wide(arg).c_str(), buf, 32768);
      out(arg + "=" + utf8(std::wstring(buf, n)));
    } else if (verb == "argv") {
      for (const auto& a : all_args) out("arg:" + a);
    } else if (verb == "ignore-break") SetConsoleCtrlHandler(ignore_break, TRUE);
    else if (verb == "child" || verb == "detach") {
      if (!start_child(arg, verb == "detach")) err("stand-in: cannot start the child");
    } else if (verb == "hold") {
      // "hold MS FILE": FILE open without delete sharing for MS milliseconds,
      // as a virus scanner or an indexer holds a fresh file.
      const auto space = arg.find(' ');
      const std::string file = space == std::string::npos ? std::string() : arg.substr(space + 1);
      HANDLE h = CreateFileW(wide(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        err("stand-in: cannot open " + file);
      } else {
        out("holding");
        Sleep(static_cast<DWORD>(std::atoi(arg.c_str())));
        CloseHandle(h);
        out("released");
      }
    } else if (verb == "sleep") Sleep(static_cast<DWORD>(std::atoi(arg.c_str())));
    else if (verb == "forever") for (;;) Sleep(1000);
    else if (verb == "exit") return static_cast<int>(std::strtoul(arg.c_str(), nullptr, 10));
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(wargv[i]));
  std::wstring self = self_path();
  std::wstring base = self.substr(self.find_last_of(L"\\/") + 1);
  CharLowerBuffW(base.data(), static_cast<DWORD>(base.size()));
  // Copied into a Microsoft\WindowsApps folder it behaves as the execution
  // aliases there do on a machine without a Store Python: a message, 9009.
  std::wstring folder = self.substr(0, self.find_last_of(L"\\/"));
  CharLowerBuffW(folder.data(), static_cast<DWORD>(folder.size()));
  if (folder.size() >= 22 && folder.compare(folder.size() - 22, 22, L"\\microsoft\\windowsapps") == 0) {
    err("Python was not found; run without arguments to install from the Microsoft Store, or disable this "
        "shortcut from Settings > Apps > Advanced app settings > App execution aliases.");
    return 9009;
  }
  if (base == L"pip.exe") return pip(args);
  if (args.size() >= 2 && args[0] == "--heartbeat") heartbeat(args[1]);
  if (!args.empty() && args[0] == "--end-session") {
    HWND window = FindWindowW(L"VintrelSessionEnd", nullptr);
    if (!window) {
      err("stand-in: no session window");
      return 1;
    }
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &answer);
    out("query answered " + std::to_string(answer));
    // The window's program ends while handling this one.
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer);
    out("ended");
    return 0;
  }
  if (args.size() >= 2 && args[0] == "-m") {
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    if (args[1] == "venv" && !rest.empty()) return venv(rest.back());
    if (args[1] == "pip") return pip(rest);
    if (args[1] == "PyInstaller") return pyinstaller(rest);
    err("stand-in: No module named " + args[1]);
    return 1;
  }
  if (!args.empty()) return run_script(args[0], args);
  out("Python 3.11.2 (stand-in)");
  return 0;
}
