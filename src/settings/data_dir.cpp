#include "settings/data_dir.hpp"

#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "base/platform.hpp"

namespace fs = std::filesystem;

namespace vintrel {
namespace {

std::string get(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

bool writable(const fs::path& dir) {
#ifdef _WIN32
  (void)dir;
  return true;
#else
  return ::access(dir.c_str(), W_OK) == 0;
#endif
}

}  // namespace

fs::path choose_base_dir(const fs::path& exe_dir, const std::map<std::string, std::string>& env) {
#ifdef _WIN32
  // Windows programs are unpacked from the zip into a folder of their own.
  (void)env;
  return exe_dir;
#else
  const bool installed = exe_dir.filename() == "bin";
  if (!installed && writable(exe_dir)) return exe_dir;
  // XDG: a relative XDG_DATA_HOME is invalid and must be ignored.
  const std::string xdg = get(env, "XDG_DATA_HOME");
  if (!xdg.empty() && path_from_utf8(xdg).is_absolute()) return path_from_utf8(xdg) / "vintrel";
  const std::string home = get(env, "HOME");
  if (!home.empty()) return path_from_utf8(home) / ".local" / "share" / "vintrel";
  return exe_dir;
#endif
}

fs::path choose_base_dir(const fs::path& exe_dir) {
  std::map<std::string, std::string> env;
  for (const char* name : {"XDG_DATA_HOME", "HOME"})
    if (const char* value = std::getenv(name)) env[name] = value;
  return choose_base_dir(exe_dir, env);
}

#ifdef _WIN32
bool lock_data_folder(const fs::path&, const fs::path& lock_file) {
  // Not inherited (no security attributes): a program Vintrel starts never
  // holds the data folder. No delete sharing: the file cannot be deleted
  // (which would let a second program in) while it is held.
  HANDLE h = CreateFileW(lock_file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // Held open by another program, without delete sharing by design.
    if (err == ERROR_SHARING_VIOLATION) return false;
    throw std::system_error(static_cast<int>(err), std::system_category(), "cannot open " + path_to_utf8(lock_file));
  }
  OVERLAPPED overlapped{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlapped)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
    throw std::system_error(static_cast<int>(err), std::system_category(), "cannot lock " + path_to_utf8(lock_file));
  }
  return true;  // the handle stays open, and the lock held, until the process ends
}
#else
bool lock_data_folder(const fs::path& folder, const fs::path&) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path_to_utf8(folder));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    throw std::system_error(err, std::generic_category(), "cannot lock " + path_to_utf8(folder));
  }
  return true;  // the descriptor stays open, and the lock held, until the process ends
}
#endif

}  // namespace vintrel
