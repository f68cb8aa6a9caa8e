// The real executable under connection pressure: more slow connections than
// it has descriptors, and descriptors running out under it. The server must
// not spin on its listening socket, must not fill the console, must cut slow
// clients at their deadline and must serve new clients again afterwards.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "support/app_runner.hpp"
#include "support/http_client.hpp"

namespace fs = std::filesystem;
using namespace vintrel::test;
using Clock = std::chrono::steady_clock;

namespace {

// User plus system CPU time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command name (which may hold blanks) start after ')'.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::set<int> open_fds(pid_t pid) {
  std::set<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(std::stoi(e.path().filename().string()));
  return fds;
}

void set_soft_file_limit(pid_t pid, rlim_t soft) {
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  const rlimit want{soft, old.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &want, nullptr), 0);
}

int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Clients that start a request and never finish it: half send nothing more,
// half add one byte to a header every few hundred milliseconds.
struct SlowClients {
  std::vector<int> fds;
  std::vector<bool> closed_by_server;  // or by close_some()
  ~SlowClients() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void open(unsigned short port, int count) {
    const std::string start = "GET /api/projects HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
    for (int i = 0; i < count; ++i) {
      const int fd = connect_to(port);
      ASSERT_GE(fd, 0) << "connection " << i;
      ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
      closed_by_server.push_back(false);
    }
  }
  // One more byte on every other connection, and notes which ones the server
  // has closed (end of file or reset).
  void tick(int round) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (closed_by_server[i]) continue;
      pollfd p{fds[i], POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        char c;
        if (::recv(fds[i], &c, 1, MSG_DONTWAIT) <= 0) closed_by_server[i] = true;
      }
      if (!closed_by_server[i] && i % 2 == 0 && round % 3 == 0) ::send(fds[i], "a", 1, MSG_NOSIGNAL);
    }
  }
  std::size_t closed() const { return static_cast<std::size_t>(std::count(closed_by_server.begin(), closed_by_server.end(), true)); }
  void close_some(std::size_t n) {
    for (std::size_t i = 0; i < fds.size() && n > 0; ++i)
      if (!closed_by_server[i]) {
        ::close(fds[i]);
        fds[i] = -1;
        closed_by_server[i] = true;
        --n;
      }
  }
};

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Keeps the slow clients dribbling for `duration`; gives the server's CPU
// seconds used meanwhile.
double dribble_for(SlowClients& slow, pid_t pid, std::chrono::milliseconds duration, int& round) {
  const double before = cpu_seconds(pid);
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    slow.tick(round++);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return cpu_seconds(pid) - before;
}

}  // namespace

TEST(ConnectionLimits, SlowClientsAndDescriptorExhaustion) {
  // The test itself holds one descriptor per slow client.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < 1024 && own.rlim_max >= 1024) {
    own.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
  ASSERT_GE(own.rlim_cur, 1024u) << "the test needs 1024 descriptors of its own";

  constexpr rlim_t HARD = 256;
  App app({.launcher = {"/usr/bin/prlimit", "--nofile=128:" + std::to_string(HARD)}});
  const pid_t pid = app.pid();
  {
    rlimit lim{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &lim), 0);
    EXPECT_EQ(lim.rlim_cur, HARD) << "start-up raises the soft limit to the hard one";
  }

  // More slow connections than the server has descriptors.
  SlowClients slow;
  const auto opened_at = Clock::now();
  slow.open(app.port(), 300);
  ASSERT_FALSE(HasFatalFailure());
  int round = 0;
  dribble_for(slow, pid, std::chrono::milliseconds(600), round);  // the burst of accepts settles
  const double cpu_full = dribble_for(slow, pid, std::chrono::seconds(3), round);
  EXPECT_LT(cpu_full, 1.0) << "CPU seconds in 3 s with every connection slot taken";
  EXPECT_LT(open_fds(pid).size(), HARD) << "connections leave descriptors free";
  EXPECT_GE(slow.closed(), 300 - HARD) << "connections beyond the cap are closed";
  EXPECT_LT(slow.closed(), 300u) << "connections within the cap are kept until their deadline";
  EXPECT_LE(app.stderr_lines().size(), 2u);

  // Now take the descriptors away: free some connection slots, then lower the
  // soft limit below every free descriptor number, so that accepting fails
  // with "Too many open files" while clients wait.
  slow.close_some(20);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto fds = open_fds(pid);
  int lowest_free = 0;
  while (fds.count(lowest_free)) ++lowest_free;
  set_soft_file_limit(pid, static_cast<rlim_t>(lowest_free));
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::future<int>> waiting;
  for (int i = 0; i < 5; ++i)
    waiting.push_back(std::async(std::launch::async, [port = app.port()] {
      try {
        return http_request(port, "GET", "/api/projects").status;
      } catch (const std::exception&) {
        return -1;
      }
    }));
  const double cpu_exhausted = dribble_for(slow, pid, std::chrono::seconds(3), round);
  EXPECT_LT(cpu_exhausted, 1.0) << "CPU seconds in 3 s with no descriptor left";
  const auto errors = app.stderr_lines();
  EXPECT_EQ(lines_containing(errors, "accept failed: Too many open files"), 1u) << "one line per episode";
  EXPECT_LE(errors.size(), 4u);

  // Descriptors back: the waiting clients are served.
  set_soft_file_limit(pid, HARD);
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(w.get(), 200);
  }

  // The remaining slow clients are cut at their request deadline (30 s after
  // they connected), whether they dribble or stay silent.
  while (slow.closed() < slow.fds.size() && Clock::now() < opened_at + std::chrono::seconds(50)) {
    slow.tick(round++);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(slow.closed(), slow.fds.size());
  EXPECT_GE(Clock::now() - opened_at, std::chrono::seconds(25)) << "not cut before the deadline";
  EXPECT_EQ(http_request(app.port(), "GET", "/api/projects").status, 200);
  EXPECT_LT(open_fds(pid).size(), 32u) << "every connection's descriptor is given back";
}
