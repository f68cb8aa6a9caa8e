// The system calls of the child-process module on POSIX (the logic they serve
// is in ../child_process.cpp, the interface in ../child_process_system.hpp).
//
// A child is made with posix_spawn from an argument vector, its signal mask
// cleared and the dispositions Vintrel ignores reset; a project's program
// leads a process group of its own, so that signals reach what it starts.
// Its output arrives through pipes read as stream descriptors on the event
// loop (polled on a timer while a program floods them); its exit is watched
// through a pidfd, which becomes readable when the child has ended.
#include "process/child_process.hpp"
#include "process/child_process_system.hpp"
#include "process/pipe_lines.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/prctl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/open_file_limit.hpp"

extern char** environ;

namespace vintrel {

namespace {

using token = net::as_tuple_t<net::use_awaitable_t<>>;
using Clock = std::chrono::steady_clock;


// Signals whose "ignored" disposition would otherwise pass from Vintrel to the
// child across exec (handlers are reset by exec anyway).
constexpr int RESET_SIGNALS[] = {SIGPIPE, SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGCHLD,
                                 SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2, SIGALRM};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end, write_end;
};

// Writing into the input pipe of a program that has ended raises SIGPIPE,
// whose default ends the writer: Vintrel itself. Ignored (once, for the
// whole process) as soon as a child gets such a pipe, so the write fails
// with EPIPE instead; children get the default back (RESET_SIGNALS).
void ignore_broken_pipe_signal() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Pipe make_pipe(const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessStartError(errno, program);
  return {Fd(fds[0]), Fd(fds[1])};
}

// A program that floods its output writes one line per system call, and each
// write to a pipe that the event loop watches wakes the loop, which reads a
// few lines, forwards them and sleeps again: a wake-up per line, paid by the
// program in its write and by Vintrel in its loop. While output arrives that
// fast, the reader therefore takes the pipe out of the loop's watch and reads
// it on a short timer instead: the program's writes then wake nobody, and
// each read takes what gathered meanwhile. A poll that finds nothing, or a
// short one, puts the pipe back under watch, so a quiet program's lines still
// show at once.
//
// Reads in a row, each within FLOOD_GAP of the one before, that make a flood.
constexpr int FLOOD_READS = 16;
constexpr auto FLOOD_GAP = std::chrono::microseconds(500);
// Time between two polls of a flooding pipe: the most a line waits more than
// it would under watch. A pipe holds 64 KiB, more than a fast program writes
// in that time unless its lines are long, and a poll that brings
// POLL_AGAIN_BYTES or more polls again at once, so the program does not wait
// on a full pipe.
constexpr auto FLOOD_POLL_INTERVAL = std::chrono::milliseconds(2);
constexpr std::size_t POLL_AGAIN_BYTES = 16 * 1024;
// A poll that brings less than this ends the flood.
constexpr std::size_t FLOOD_END_BYTES = 256;

// One output pipe with its line buffer.
struct PipeReader : process_system::OutputPipe {
  PipeReader(const net::any_io_executor& ex, int fd, std::size_t max) : OutputPipe(max), pipe(ex, fd), poll_timer(ex) {}
  ~PipeReader() override {
    // While polled, the descriptor is ours, not the stream's.
    if (polled_fd >= 0) ::close(polled_fd);
  }

  net::posix::stream_descriptor pipe;
  net::steady_timer poll_timer;
  int polled_fd = -1;       // the pipe while it is polled (out of the loop's watch)
  bool poll_at_once = false;  // the last poll brought much: the next one does not wait
  int quick_reads = 0;      // reads in a row that came within FLOOD_GAP of the previous
  Clock::time_point last_read{};

  // Reads once into the free space; sets eof at end of file.
  net::awaitable<void> fill() override {
    compact();
    if (polled_fd >= 0) {
      if (co_await poll()) co_return;
    }
    auto [ec, n] = co_await pipe.async_read_some(net::buffer(buf.data() + end, buf.size() - end), token{});
    end += n;
    if (ec == net::error::eof) {
      eof = true;
    } else if (ec) {
      throw boost::system::system_error(ec);
    } else {
      note_read();
    }
  }

  // Counts reads that follow each other closely; enough of them in a row take
  // the pipe out of the loop's watch.
  void note_read() {
    const auto now = Clock::now();
    quick_reads = now - last_read < FLOOD_GAP ? quick_reads + 1 : 0;
    last_read = now;
    if (quick_reads < FLOOD_READS) return;
    const int fd = pipe.release();
    if (fd < 0) return;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) {
      pipe.assign(fd);  // cannot poll it without waiting: stay under watch
      quick_reads = 0;
      return;
    }
    polled_fd = fd;
    poll_at_once = false;
  }

  // One poll of the pipe, after the interval unless the last one brought
  // much. True when it read something (or found the end); false when the pipe
  // went back under the loop's watch with nothing read.
  net::awaitable<bool> poll() {
    if (!poll_at_once) {
      poll_timer.expires_after(FLOOD_POLL_INTERVAL);
      co_await poll_timer.async_wait(token{});
    }
    ssize_t n;
    do {
      n = ::read(polled_fd, buf.data() + end, buf.size() - end);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int error = errno;
      watch_again();
      throw boost::system::system_error(error, boost::system::system_category());
    }
    if (n == 0) {
      eof = true;
      co_return true;
    }
    const auto got = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    end += got;
    poll_at_once = got >= POLL_AGAIN_BYTES || end == buf.size();
    if (got < FLOOD_END_BYTES) watch_again();
    co_return got > 0;
  }

  void watch_again() {
    pipe.assign(std::exchange(polled_fd, -1));
    quick_reads = 0;
  }
};

}  // namespace

// ---- free functions ---------------------------------------------------------

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));  // first one wins, as getenv does
  }
  return env;
}

int exit_code_from_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

namespace {
std::mutex started_mutex;  // the browser launcher registers from its own thread
std::set<int>& started_children() {
  static std::set<int> pids;
  return pids;
}

// The parent and state of a process from /proc/<pid>/stat; false when gone.
bool read_stat(int pid, int& parent, char& state) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  rest >> state >> parent;
  return static_cast<bool>(rest);
}

bool carries_program_mark(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string mark = std::string(PROGRAM_MARK) + "=";
  for (std::size_t at = 0; at < env.size();) {
    const std::size_t end = env.find('\0', at);
    if (env.compare(at, mark.size(), mark) == 0) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}
}  // namespace

void become_child_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

void register_started_child(int pid) {
  std::lock_guard lock(started_mutex);
  started_children().insert(pid);
}

void forget_started_child(int pid) {
  std::lock_guard lock(started_mutex);
  started_children().erase(pid);
}

std::size_t sweep_adopted_children(bool end_marked) {
  const int self = static_cast<int>(::getpid());
  std::vector<std::pair<int, char>> adopted;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    int parent = 0;
    char state = '?';
    if (!read_stat(pid, parent, state) || parent != self) continue;
    {
      std::lock_guard lock(started_mutex);
      if (started_children().count(pid)) continue;
    }
    adopted.emplace_back(pid, state);
  }
  std::size_t killed = 0;
  for (const auto& [pid, state] : adopted) {
    if (state != 'Z') {
      if (!end_marked || !carries_program_mark(pid)) continue;
      if (::kill(pid, SIGKILL) == 0) ++killed;
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      continue;
    }
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
  }
  return killed;
}

// ---- the system's side of ChildProcess -----------------------------------------

namespace process_system {

struct SystemProcess {
  SystemProcess(const net::any_io_executor& ex, int pidfd) : exit_watch(ex, pidfd) {}
  net::posix::stream_descriptor exit_watch;  // the pidfd: readable once the child has exited
};

void SystemProcessDeleter::operator()(SystemProcess* p) const { delete p; }

const std::error_category& start_error_category() { return std::generic_category(); }

namespace {
// The exit code of a child whose wait status has been collected.
int finish(Child& child, int status) {
  forget_started_child(child.pid);
  boost::system::error_code ignored;
  child.system->exit_watch.close(ignored);
  return exit_code_from_wait_status(status);
}

// Signals the child, or its group; false when nothing was there to signal.
bool signal_child(Child& child, int sig) {
  int rc;
  if (child.own_group) {
    // The group id stays reserved while any member lives, even after the
    // leader has been reaped, so signalling it cannot hit a stranger.
    rc = ::kill(-child.pid, sig);
  } else {
    if (child.code) return false;  // reaped: the pid may belong to someone else now
    rc = ::kill(child.pid, sig);
  }
  if (rc == 0) return true;
  if (errno == ESRCH) return false;
  throw std::system_error(errno, std::generic_category(), "kill");
}
}  // namespace

void spawn(Child& child, std::vector<std::string>& argv, const ProcessOptions& options) {
  const std::string& program = argv[0];

  Pipe out = make_pipe(program);
  Pipe err = make_pipe(program);
  Pipe in;
  if (options.piped_stdin) {
    ignore_broken_pipe_signal();
    in = make_pipe(program);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  // The pipes are close-on-exec; dup2 gives the child plain copies on 1 and 2.
  posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), STDERR_FILENO);
  if (options.piped_stdin)
    posix_spawn_file_actions_adddup2(&actions, in.read_end.get(), STDIN_FILENO);
  else if (options.empty_stdin)
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string dir;
  if (options.working_dir) {
    dir = options.working_dir->string();
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : RESET_SIGNALS) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  std::vector<std::string> env_entries;
  std::vector<char*> env_ptrs;
  char** envp = environ;
  if (options.env) {
    for (auto& [k, v] : *options.env) env_entries.push_back(k + "=" + v);
    for (auto& e : env_entries) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    envp = env_ptrs.data();
  }

  pid_t pid = -1;
  const bool has_slash = program.find('/') != std::string::npos;
  const StartLimitForChildren child_limit;
  int rc = has_slash ? ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp)
                     : ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), envp);
  if (rc != 0) throw ProcessStartError(rc, program);

  // Only the child keeps the write ends, so reads reach end of file when it
  // (and whatever inherited them) is done.
  out.write_end.reset();
  err.write_end.reset();
  in.read_end.reset();

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    int e = errno;
    ::kill(options.own_process_group ? -pid : pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw ProcessStartError(e, program);
  }
  ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);

  register_started_child(pid);
  child.pid = pid;
  child.system.reset(new SystemProcess(child.executor, pidfd.get()));
  pidfd.release();
  child.out = std::make_unique<PipeReader>(child.executor, out.read_end.get(), options.max_line_length);
  out.read_end.release();
  child.err = std::make_unique<PipeReader>(child.executor, err.read_end.get(), options.max_line_length);
  err.read_end.release();
  if (in.write_end.get() >= 0) {
    ::fcntl(in.write_end.get(), F_SETFL, ::fcntl(in.write_end.get(), F_GETFL) | O_NONBLOCK);
    child.input.assign(in.write_end.release());
  }
}

std::optional<int> collect_exit(Child& child) {
  int status = 0;
  pid_t r;
  do r = ::waitpid(child.pid, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == child.pid) return finish(child, status);
  // Reaped elsewhere (nothing in Vintrel does that): the status is lost.
  if (r < 0 && errno == ECHILD) return finish(child, 0xFF00);  // reads as exit code 255
  return std::nullopt;
}

bool watch_exit(Child& child, std::function<void(boost::system::error_code)> on_exit) {
  child.system->exit_watch.async_wait(net::posix::descriptor_base::wait_read, std::move(on_exit));
  return true;
}

void exit_watch_ended(Child&) {}

bool request_exit(Child& child) { return signal_child(child, SIGTERM); }
bool force_end(Child& child) { return signal_child(child, SIGKILL); }
bool send_signal(Child& child, int signal) { return signal_child(child, signal); }
bool interrupt(Child& child) { return signal_child(child, SIGINT); }
bool interrupt_available() { return true; }

bool members_alive(Child& child) { return child.own_group && ::kill(-child.pid, 0) == 0; }

void let_go(Child& child) {
  if (child.poll()) return;
  // Still running: end it now rather than leave it behind without a handle.
  ::kill(child.own_group ? -child.pid : child.pid, SIGKILL);
  int status = 0;
  pid_t r;
  do r = ::waitpid(child.pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r == child.pid) child.record_exit(finish(child, status));
}

}  // namespace process_system

}  // namespace vintrel
