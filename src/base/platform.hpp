// What Vintrel asks of the operating system where Windows and Linux differ.
// posix/platform.cpp and win/platform.cpp implement it; the rest of the program
// calls these functions and holds no system-specific code of its own.
//
// Text inside the program is UTF-8. On Windows a path meets the system as
// wide characters: path_from_utf8 and path_to_utf8 convert at that boundary
// (a plain std::filesystem::path made from a std::string would use the ANSI
// code page there and garble every name outside it).
#pragma once
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel {

// Whether this build is the Windows one; pure decisions take it as a
// parameter defaulting to this, so both systems' choices are testable anywhere.
#ifdef _WIN32
inline constexpr bool IS_WINDOWS = true;
#else
inline constexpr bool IS_WINDOWS = false;
#endif


// ---- paths and environment --------------------------------------------------
// The running executable's own full path.
std::filesystem::path executable_path();
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);
#ifdef _WIN32
// Joining a path and narrow text would convert the text through the ANSI code
// page: on Windows that does not compile here; write path_from_utf8(text).
// String literals (ASCII in this code) still join as they are.
std::filesystem::path operator/(const std::filesystem::path&, const std::string&) = delete;
inline std::filesystem::path operator/(const std::filesystem::path& path, const char* text) {
  return path / path_from_utf8(text);
}
// The form of an absolute path that the system takes at any length:
// "\\?\C:\a\b" and "\\?\UNC\server\share\b", normalised first ("/" and "."
// are not read in that form). Paths short enough for the plain form, relative
// ones and those already in a device form stay in the plain form.
std::wstring extended_length_path(const std::filesystem::path& path);
#endif
// An environment variable as UTF-8; nullopt when it is not set.
std::optional<std::string> get_env(const char* name);
// The folder separator that paths shown to the user use: "\" on Windows.
char preferred_separator();

// An exit code as runs show it: signed on POSIX systems (-N after signal N);
// on Windows the 32-bit exit code as an unsigned number (3221225786 for a
// program ended by its console's Ctrl+Break, not -1073741510).
std::string exit_code_text(int code);

// ---- files ------------------------------------------------------------------
// Gives the file `path` the permission bits `mode` (chmod). On Windows, a
// mode without group and other bits becomes a protected access list that
// admits the owner only (the Windows form of 0600); other modes leave the
// inherited access list. 0 on success, -1 with errno.
int set_file_mode(const std::filesystem::path& path, unsigned mode);
#ifdef _WIN32
// The security attributes with which a file for `mode` is created: for a mode
// without group and other bits, a protected access list for the owner only,
// in force from the file's first byte (applied after the write, the text
// would be readable by other users meanwhile); otherwise none (null), so the
// folder's access list is inherited. `failed()` when the owner-only list
// could not be made: the file must then not be written.
class CreationSecurity {
 public:
  explicit CreationSecurity(unsigned mode);
  ~CreationSecurity();
  CreationSecurity(const CreationSecurity&) = delete;
  CreationSecurity& operator=(const CreationSecurity&) = delete;
  void* attributes() const;  // a SECURITY_ATTRIBUTES*, or null
  bool failed() const { return failed_; }

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  bool failed_ = false;
};
#endif
// Whether `path` names an executable regular file (on Windows: a regular file
// or an execution alias whose name ends in .exe or .com).
bool is_executable_file(const std::filesystem::path& path);
// The reparse data of `path` itself (FSCTL_GET_REPARSE_POINT) on Windows;
// nullopt when it has none or cannot be read, and always on other systems.
std::optional<std::string> reparse_data(const std::filesystem::path& path);

// ---- text encodings -----------------------------------------------------------
// The system's default text encoding for the files that are written in it
// (the settings, the registry, a project's metadata, knowledge base, main.py
// and requirements.txt): the ANSI code page on Windows, UTF-8 elsewhere.
// Characters the code page lacks become "?" (as a text-mode write would fail
// there, the file stays readable); reading decodes back to UTF-8.
std::string to_system_encoding(std::string_view utf8);
std::string from_system_encoding(std::string_view bytes);

// ---- network -------------------------------------------------------------------
// A TCP port that is free at this moment (bind to port 0 and ask).
int get_free_port();
// The addresses of the machine's network interfaces (IPv4 and IPv6 without
// link-local ones), each once.
std::vector<std::string> local_interface_addresses();
// Has an OpenSSL SSL_CTX trust what the system trusts: the default verify
// paths on Linux; on Windows the handshake takes the server's chain as it
// comes and check_server_chain (tls_trust.hpp) has the system judge it before
// anything is sent. Throws on failure.
void use_system_trust_roots(void* ssl_ctx);

// Sets the console up for the program's UTF-8 lines (the console's output
// code page on Windows); nothing elsewhere.
void prepare_console();

// ---- helper processes ------------------------------------------------------------
// On Windows a console control event reaches only processes attached to the
// sender's console, and a program started with CREATE_NO_WINDOW has a hidden
// console of its own. Vintrel's executable, started again with
// VINTREL_CTRL_BREAK_GROUP=<id> in its environment, attaches to that program's
// console (or to the one of VINTREL_CTRL_BREAK_CONSOLE=<pid>, a member of the
// group still running) and sends CTRL_BREAK_EVENT to its process group: this gives the
// exit code of such a helper start (0 when the event was sent), nullopt for an
// ordinary start. Never anything on Linux.
std::optional<int> run_as_platform_helper();

// ---- stopping the server --------------------------------------------------------
// Calls `stop` (on a thread of the system's choosing) when the user asks the
// server to end: Ctrl+C and Ctrl+Break, and on Windows closing the console
// window, logging off or shutting down. On Windows a console close waits, up
// to the few seconds the system grants, until console_stop_finished().
// On Linux the server watches SIGINT/SIGTERM itself; this does nothing there.
// On Windows the end of the user's session (log-off, shutdown, restart) is
// seen both as a console event and, since a program that loads user32 gets
// no such console event, as WM_ENDSESSION to a hidden window of its own.
void install_console_stop_handler(std::function<void()> stop);
void console_stop_finished();
// Whether the stop under way is for the end of the user's session or the
// closing of the console, which leave only a few seconds (Windows): the
// programs get a shorter grace then.
bool session_ending();
// Asks the own process to stop the way Ctrl+C does.
void raise_interrupt();

}  // namespace vintrel
