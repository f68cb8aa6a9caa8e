// Windows side of the platform layer (see platform.hpp).
#include "base/platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winioctl.h>
#include <aclapi.h>
#include <iphlpapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <share.h>
#include <sys/stat.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace vintrel {

namespace {
std::wstring widen(std::string_view s, UINT code_page = CP_UTF8) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(code_page, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(code_page, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s, UINT code_page = CP_UTF8) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(code_page, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(code_page, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

[[noreturn]] void throw_last_error(const char* what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}
}  // namespace

// ---- paths and environment ----------------------------------------------------

fs::path executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw_last_error("GetModuleFileNameW");
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);  // wide text
    }
    buf.resize(buf.size() * 2);  // the path was cut: try a larger buffer
  }
}

fs::path path_from_utf8(std::string_view text) { return fs::path(widen(text)); }  // wide text
std::string path_to_utf8(const fs::path& path) { return narrow(path.native()); }

std::wstring extended_length_path(const fs::path& path) {
  // Folders are refused beyond MAX_PATH less the 12 characters of an 8.3 file
  // name; a margin below that keeps every plain path as it was.
  constexpr std::size_t PLAIN_LIMIT = 240;
  std::wstring s = path.native();
  std::replace(s.begin(), s.end(), L'/', L'\\');
  if (s.size() < PLAIN_LIMIT || s.rfind(L"\\\\?\\", 0) == 0 || s.rfind(L"\\\\.\\", 0) == 0) return s;
  // A share's path keeps its two leading separators: only what follows them
  // is normalised.
  const bool share = s.size() > 2 && s[0] == L'\\' && s[1] == L'\\';
  std::wstring rest = fs::path(share ? s.substr(2) : s).lexically_normal().native();  // wide text
  std::replace(rest.begin(), rest.end(), L'/', L'\\');
  if (share) return L"\\\\?\\UNC\\" + rest;
  if (rest.size() >= 3 && std::iswalpha(rest[0]) && rest[1] == L':' && rest[2] == L'\\') return L"\\\\?\\" + rest;
  return rest;
}

std::optional<std::string> get_env(const char* name) {
  const std::wstring wname = widen(name);
  const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(got);
  return narrow(value);
}

char preferred_separator() { return '\\'; }

std::string exit_code_text(int code) { return std::to_string(static_cast<std::uint32_t>(code)); }

// ---- files --------------------------------------------------------------------

namespace {
// An access list that admits the current user only (full control); null when
// the user's identity cannot be read. LocalFree it.
PACL owner_only_acl() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  const bool ok = size && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  ::CloseHandle(token);
  if (!ok) return nullptr;
  PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = static_cast<LPWSTR>(user);
  PACL acl = nullptr;
  if (::SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) return nullptr;
  return acl;
}
}  // namespace

int set_file_mode(const fs::path& path, unsigned mode) {
  if (mode & 077) return 0;  // readable by others: the folder's inherited access list is right
  // Owner only: a protected access list (nothing inherited) with one entry
  // that gives the current user full control, the Windows form of 0600.
  PACL acl = owner_only_acl();
  if (!acl) return errno = EACCES, -1;
  std::wstring name = path.native();
  const DWORD rc = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, acl, nullptr);
  ::LocalFree(acl);
  if (rc != ERROR_SUCCESS) return errno = EACCES, -1;
  return 0;
}

struct CreationSecurity::Parts {
  PACL acl = nullptr;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
};

CreationSecurity::CreationSecurity(unsigned mode) {
  if (mode & 077) return;  // the folder's inherited access list
  auto parts = std::make_unique<Parts>();
  parts->acl = owner_only_acl();
  if (!parts->acl || !::InitializeSecurityDescriptor(&parts->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&parts->descriptor, TRUE, parts->acl, FALSE) ||
      !::SetSecurityDescriptorControl(&parts->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    if (parts->acl) ::LocalFree(parts->acl);
    failed_ = true;
    return;
  }
  parts->attributes.nLength = sizeof parts->attributes;
  parts->attributes.lpSecurityDescriptor = &parts->descriptor;
  parts->attributes.bInheritHandle = FALSE;
  parts_ = std::move(parts);
}

CreationSecurity::~CreationSecurity() {
  if (parts_ && parts_->acl) ::LocalFree(parts_->acl);
}

void* CreationSecurity::attributes() const { return parts_ ? &parts_->attributes : nullptr; }

bool is_executable_file(const fs::path& path) {
  std::wstring ext = path.extension().native();
  for (wchar_t& c : ext) c = static_cast<wchar_t>(::towlower(c));
  if (ext != L".exe" && ext != L".com") return false;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::string> reparse_data(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string buffer(16 * 1024, '\0');  // the largest reparse data there is
  DWORD got = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                                    static_cast<DWORD>(buffer.size()), &got, nullptr);
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  buffer.resize(got);
  return buffer;
}

// ---- text encodings -------------------------------------------------------------

std::string to_system_encoding(std::string_view utf8) {
  const UINT acp = ::GetACP();
  if (acp == CP_UTF8) return std::string(utf8);
  const std::wstring wide = widen(utf8);
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(acp, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, "?", nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(acp, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, "?", nullptr);
  return out;
}

std::string from_system_encoding(std::string_view bytes) {
  const UINT acp = ::GetACP();
  if (acp == CP_UTF8) return std::string(bytes);
  return narrow(widen(bytes, acp));
}

// ---- network ----------------------------------------------------------------------

int get_free_port() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup failed");
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::system_error(::WSAGetLastError(), std::system_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    throw std::system_error(err, std::system_category(), "bind");
  }
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::closesocket(s);
  return ntohs(addr.sin_port);
}

std::vector<std::string> local_interface_addresses() {
  std::vector<std::string> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      char text[INET6_ADDRSTRLEN] = {};
      if (sa->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
      } else if (sa->sa_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;  // needs a zone; never in a Host header
        ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
  }
  return out;
}

void use_system_trust_roots(void* ssl_ctx) {
  // The chain is judged by the system's chain engine once the handshake is
  // done and before anything is sent (check_server_chain in tls_trust.hpp):
  // the handshake takes it as it comes. Copying the ROOT store into OpenSSL
  // would miss the intermediates in the system's stores and the roots Windows
  // fetches only when a chain needs them.
  SSL_CTX_set_cert_verify_callback(
      static_cast<SSL_CTX*>(ssl_ctx), [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
}

namespace {
UINT console_code_page_at_start = 0;
}  // namespace

void prepare_console() {
  // Console lines are UTF-8 (emoji, non-ASCII paths); a pipe takes the bytes
  // as they are. The console is the user's, shared with whatever ran before
  // and runs after: its own code page comes back when the program ends.
  console_code_page_at_start = ::GetConsoleOutputCP();
  if (console_code_page_at_start != 0 && console_code_page_at_start != CP_UTF8) {
    ::SetConsoleOutputCP(CP_UTF8);
    std::atexit([] { ::SetConsoleOutputCP(console_code_page_at_start); });
  }
}

// ---- helper processes --------------------------------------------------------------

std::optional<int> run_as_platform_helper() {
  const auto group = get_env("VINTREL_CTRL_BREAK_GROUP");
  if (!group) return std::nullopt;
  const DWORD id = static_cast<DWORD>(std::strtoul(group->c_str(), nullptr, 10));
  // The console is the one of a member still running (the group's leader, or
  // what it started once the leader has ended).
  const auto owner = get_env("VINTREL_CTRL_BREAK_CONSOLE");
  const DWORD console = owner ? static_cast<DWORD>(std::strtoul(owner->c_str(), nullptr, 10)) : id;
  ::FreeConsole();
  if (!::AttachConsole(console)) return 2;
  // The helper itself is not in the group; it ignores the event all the same.
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id) ? 0 : 3;
}

// ---- stopping the server --------------------------------------------------------------

namespace {
std::mutex g_stop_mutex;
std::function<void()> g_stop;
HANDLE g_stop_finished = nullptr;
std::atomic<bool> g_stop_requested{false};
// The threads the system made to deliver console events. The process waits
// for them to end before it exits: ending the process while such a thread is
// still on its way out at times made Wine kill the process (status 137
// instead of 0).
std::vector<HANDLE> g_event_threads;

void remember_event_thread() {
  HANDLE self = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, SYNCHRONIZE,
                         FALSE, 0))
    return;
  std::lock_guard lock(g_stop_mutex);
  g_event_threads.push_back(self);
}

void request_stop() {
  std::function<void()> stop;
  {
    std::lock_guard lock(g_stop_mutex);
    stop = g_stop;
  }
  if (stop && !g_stop_requested.exchange(true)) stop();
}

// How long a console close or the end of the session may hold the process:
// Windows ends it about five seconds after the event.
constexpr DWORD SESSION_END_WAIT_MS = 4500;
std::atomic<bool> g_session_ending{false};

// The orderly stop, with the caller held until it is done (or the time the
// system allows has nearly passed).
bool stop_and_wait() {
  request_stop();
  return g_stop_finished && ::WaitForSingleObject(g_stop_finished, SESSION_END_WAIT_MS) == WAIT_OBJECT_0;
}

BOOL WINAPI console_handler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      remember_event_thread();
      request_stop();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends as soon as this handler returns, or a few seconds
      // after the event: the stop is the hurried one.
      g_session_ending = true;
      stop_and_wait();
      return TRUE;
    default:
      return FALSE;
  }
}

// A process that has loaded user32 (this one has) counts as a window program
// at log-off and shutdown: the console handler is not called for those
// events, and the session's end arrives as WM_QUERYENDSESSION and
// WM_ENDSESSION to top-level windows. A hidden one, on a thread of its own,
// receives them. (A message-only window would not: those two are broadcast.)
LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;  // never holds the session up
    case WM_ENDSESSION:
      // After this returns the process may be ended at any moment.
      if (wparam) {
        g_session_ending = true;
        // Once the stop is done the main thread ends the process with its
        // own exit status: this thread waits for that rather than letting
        // the system end the process first.
        if (stop_and_wait()) ::Sleep(2000);
      }
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

void watch_session_end() {
  std::thread([] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = session_window_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"VintrelSessionEnd";
    HWND window = nullptr;
    if (::RegisterClassW(&window_class))
      window = ::CreateWindowExW(0, window_class.lpszClassName, L"Vintrel", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                 nullptr, window_class.hInstance, nullptr);
    if (!window) {
      std::cerr << "⚠️ Cannot watch for the end of the session (error " << ::GetLastError()
                << "): logging off will not stop the programs in order." << std::endl;
      return;
    }
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }).detach();
}
}  // namespace

bool session_ending() { return g_session_ending; }

void install_console_stop_handler(std::function<void()> stop) {
  {
    std::lock_guard lock(g_stop_mutex);
    g_stop = std::move(stop);
  }
  if (!g_stop_finished) {
    g_stop_finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    watch_session_end();
  }
  ::SetConsoleCtrlHandler(console_handler, TRUE);
}

void console_stop_finished() {
  if (g_stop_finished) ::SetEvent(g_stop_finished);
  std::vector<HANDLE> threads;
  {
    std::lock_guard lock(g_stop_mutex);
    threads.swap(g_event_threads);
  }
  // A Ctrl+C thread has returned from the handler by now or is about to; the
  // wait is bounded all the same so that no event can hold the exit.
  for (HANDLE t : threads) {
    ::WaitForSingleObject(t, 2000);
    ::CloseHandle(t);
  }
}

void raise_interrupt() { request_stop(); }

}  // namespace vintrel
