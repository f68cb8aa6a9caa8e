// Linux side of the platform layer (see platform.hpp).
#include "base/platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <algorithm>

namespace fs = std::filesystem;

namespace vintrel {

// Answers questions about the host through POSIX calls and /proc, in free functions that keep no
// state of their own between calls. Failures surface in different ways: get_free_port and
// use_system_trust_roots throw, set_file_mode passes on chmod's -1 with errno set, and the lookups
// give an empty or substitute result. Where Linux needs no work, the function is a constant, a
// plain copy or an empty body.
fs::path executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path() / "vintrel";
  return exe;
}

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }
std::string path_to_utf8(const fs::path& path) { return path.string(); }

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing still gives an empty string; nullopt means it is not set at all.
  if (!v) return std::nullopt;
  return std::string(v);
}

char preferred_separator() { return '/'; }

std::string exit_code_text(int code) { return std::to_string(code); }

int set_file_mode(const fs::path& path, unsigned mode) { return ::chmod(path.c_str(), static_cast<mode_t>(mode)); }

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a program counts. The S_ISREG test keeps out
  // directories, which usually carry the execute bit too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> reparse_data(const fs::path&) { return std::nullopt; }

std::string to_system_encoding(std::string_view utf8) { return std::string(utf8); }
std::string from_system_encoding(std::string_view bytes) { return std::string(bytes); }

int get_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel pick an unused port during bind; getsockname then reads the choice back
  // into addr.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so the bind error is saved first.
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is in network byte order: bytes 0x1F 0x90 give 8080.
  return ntohs(addr.sin_port);
}

std::vector<std::string> local_interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, which the family test below would
    // dereference.
    if (!it->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;  // needs a zone; never in a Host header
      inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    // Two interfaces can carry the same address; the first occurrence keeps its place.
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

void use_system_trust_roots(void* ssl_ctx) {
  if (SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) != 1)
    throw std::runtime_error("cannot load the system's trusted certificates");
}

void prepare_console() {}

std::optional<int> run_as_platform_helper() { return std::nullopt; }

void install_console_stop_handler(std::function<void()>) {}
void console_stop_finished() {}
bool session_ending() { return false; }
// The signal goes to the whole process, so its effect depends on how SIGINT is handled at that
// moment.
void raise_interrupt() { ::kill(::getpid(), SIGINT); }

}  // namespace vintrel
