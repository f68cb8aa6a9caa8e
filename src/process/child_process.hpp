// The one child-process module: every program that Vintrel starts (venv
// creation, pip, a project's main.py, PyInstaller) goes through ChildProcess.
//
// A child is always started from an argument vector, never through a shell.
// Its standard input is Vintrel's own (or empty, or a pipe Vintrel writes
// into: see ProcessOptions); standard output and standard error are
// pipes read asynchronously on the event loop (never blocking it). The exit is
// watched through a pidfd, so waiting is an ordinary asynchronous wait too.
//
// Typical uses. GCC 12 mishandles temporaries inside an expression that holds
// co_await: a braced list of strings is refused ("array used as initializer"),
// and an aggregate temporary (ProcessOptions{...}, {.working_dir = ...}) or a
// lambda converted to LineHandler is destroyed twice. Name them first:
//
//   // whole output, e.g. `python -m venv DIR` or pip:
//   std::vector<std::string> argv{python, "-m", "venv", dir};
//   ProcessResult r = co_await run_and_collect(argv);
//   // r.exit_code, r.out, r.err (raw bytes)
//
//   // every line of both streams as it arrives, e.g. a build:
//   ProcessOptions options;
//   options.working_dir = folder;
//   const LineHandler on_line = [&](OutputStream s, std::string line) -> net::awaitable<void> { ... };
//   int code = co_await run_forwarding_lines(argv, options, on_line);
//
//   // full control, e.g. a project's program that can be stopped:
//   auto ex = co_await net::this_coro::executor;
//   auto child = ChildProcess::start(ex, argv, options);  // no co_await in this expression
//   while (auto line = co_await child->read_line(OutputStream::out)) { ... }
//   int code = co_await child->wait();
//   // elsewhere: co_await child->stop();   // SIGTERM, 5 s, SIGKILL
//
// Failing to start (missing or non-executable program, bad working folder)
// throws ProcessStartError, whose what() reads
// "cannot start {argv[0]}: {system text}", e.g.
// "cannot start /p/.venv/bin/python: No such file or directory".
//
// Exit codes are signed: the program's own code, or -N when signal N ended it.
// Everything here runs on one thread; a ChildProcess must be used from the
// executor it was started on.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/vocabulary.hpp"

namespace vintrel {

// ---- Windows creation flags --------------------------------------------
// Kept here, in one place, although this build starts children the POSIX way:
// every tool runs without a console window; a project's program also gets a
// process group of its own so that a stop can address the whole group.
inline constexpr std::uint32_t WIN_CREATE_NO_WINDOW = 0x08000000;
inline constexpr std::uint32_t WIN_CREATE_NEW_PROCESS_GROUP = 0x00000200;

enum class ChildKind {
  tool,             // venv creation, pip, PyInstaller
  project_program,  // a project's main.py
};
// The creation flags for a child of `kind` on Windows; 0 on every other system.
std::uint32_t windows_creation_flags(ChildKind kind, bool is_windows);

// ---- descendants handed to Vintrel ---------------------------------------
// On Linux Vintrel is a child subreaper (become_child_subreaper): a process a
// project's program started that outlives its parent becomes Vintrel's child
// instead of init's. Children Vintrel started itself are registered (every
// ChildProcess, and the browser launcher's through register_started_child);
// the others are such adopted descendants.

// The environment variable every project program gets (and passes on).
inline constexpr const char* PROGRAM_MARK = "VINTREL_PROJECT_PROGRAM";

// Makes this process the reaper of its orphaned descendants (Linux); nothing
// elsewhere.
void become_child_subreaper();
// A direct child started outside ChildProcess whose exit someone waits for.
void register_started_child(int pid);
void forget_started_child(int pid);
// Reaps the adopted children that have exited (never a registered one: their
// waits are their starters'). With `end_marked`, first kills the adopted
// children that carry PROGRAM_MARK (a project's descendants that escaped
// their group) and reaps them; a browser Vintrel opened does not carry it and
// is left alone. Gives how many were killed. Nothing on Windows.
std::size_t sweep_adopted_children(bool end_marked);

// ---- environment ---------------------------------------------------------
using Environment = std::map<std::string, std::string>;
// A copy of Vintrel's own environment.
Environment current_environment();
// The path-list separator of PATH: ";" on Windows, ":" elsewhere.
char path_list_separator(bool is_windows);

// ---- options -------------------------------------------------------------
// Longest line read_line() delivers whole; a longer line arrives in pieces of
// at most this many bytes (cut before a UTF-8 sequence rather than inside it).
inline constexpr std::size_t DEFAULT_MAX_LINE_LENGTH = 64 * 1024;

struct ProcessOptions {
  // Working folder of the child; Vintrel's own when not set.
  std::optional<std::filesystem::path> working_dir;
  // The child's whole environment; Vintrel's own when not set.
  std::optional<Environment> env;
  // Start the child as the leader of a new process group; signals then go to
  // the whole group, so programs the child started end with it.
  bool own_process_group = false;
  // Give the child an empty standard input (/dev/null) instead of Vintrel's own,
  // so a program that asks for input sees end of file rather than waiting.
  bool empty_stdin = false;
  // Give the child a pipe as its standard input instead, fed through
  // write_input() and ended by close_input() (a program that reads sees end
  // of file then). Takes precedence over empty_stdin.
  bool piped_stdin = false;
  std::size_t max_line_length = DEFAULT_MAX_LINE_LENGTH;
};

enum class OutputStream { out, err };

// Thrown when the child cannot be started.
class ProcessStartError : public std::system_error {
 public:
  ProcessStartError(int error_number, const std::string& program);
};

// ---- the child process ---------------------------------------------------
class ChildProcess {
 public:
  // Starts argv[0] with the arguments argv[1..]. argv[0] is used as given when
  // it holds a "/", otherwise it is looked up in the folders of Vintrel's PATH.
  // Throws ProcessStartError (or std::invalid_argument for an empty vector).
  static std::shared_ptr<ChildProcess> start(net::any_io_executor executor, std::vector<std::string> argv,
                                             ProcessOptions options = {});

  // A child still running at destruction is killed (its group, when it has
  // one) and reaped, so no process outlives its handle unnoticed.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const;
  bool own_process_group() const;
  // Whether any member of the child's own process group is still there (the
  // child itself or what it started); false for a child without a group.
  bool group_alive() const;

  // Reaps the child if it has exited (non-blocking) and gives its exit code.
  std::optional<int> poll_exit();
  bool exited() { return poll_exit().has_value(); }

  // Next line of `stream`, without its line feed (a carriage return before it
  // stays). A line longer than max_line_length comes in several pieces; the
  // last bytes before end of file come as a line even without a line feed.
  // nullopt at end of file. One reader per stream at a time; the two streams
  // may be read concurrently. Read failures throw boost::system::system_error.
  net::awaitable<std::optional<std::string>> read_line(OutputStream stream);
  // Every line that one read of `stream` brought (at least one; each as
  // read_line() gives it), so that a fast program's output is handled a pipe's
  // worth at a time. nullopt at end of file.
  net::awaitable<std::optional<std::vector<std::string>>> read_lines(OutputStream stream);
  // The bytes that one read of `stream` brought, exactly as the program wrote
  // them (nothing split, trimmed or decoded). nullopt at end of file. Not to
  // be mixed with the line reads on the same stream.
  net::awaitable<std::optional<std::string>> read_some(OutputStream stream);
  // Everything that remains on `stream`, up to end of file.
  net::awaitable<std::string> read_all(OutputStream stream);

  // Waits for the exit and gives the exit code. Any number of waiters.
  net::awaitable<int> wait();
  // As wait(), but gives nullopt when `timeout` passes first.
  net::awaitable<std::optional<int>> wait_for(std::chrono::steady_clock::duration timeout);

  // With piped_stdin: writes all of `bytes` to the child's standard input,
  // waiting (never blocking the loop) while the pipe is full. Throws
  // boost::system::system_error when the program no longer takes input (it
  // closed its input or ended: broken pipe) and std::logic_error when the
  // child has no input pipe or it was closed. One writer at a time.
  net::awaitable<void> write_input(std::string bytes);
  // Closes the child's input pipe: the program reads end of file. Nothing
  // when there is none.
  void close_input();
  // Whether the input pipe is there and not closed.
  bool has_input() const;

  // Whether interrupt() can reach a program on this system. On Windows a
  // program started in a process group of its own has Ctrl+C disabled, and
  // Ctrl+Break ends a Python program instead of raising KeyboardInterrupt.
  static bool interrupt_available();
  // What a terminal's Ctrl+C does: SIGINT to the child's group (or the child),
  // which Python turns into KeyboardInterrupt. False when nothing is left to
  // interrupt (or, on Windows, always: see interrupt_available()).
  bool interrupt();

  // Sends `signal` to the child, or to its whole group when it leads one.
  // False when no such process (or group) exists any more.
  bool send_signal(int signal);
  bool terminate();  // SIGTERM
  bool kill();       // SIGKILL

  enum class StopOutcome {
    stopped,       // the signals reached the program and it has ended
    already_dead,  // the program (and its group) no longer existed
  };
  // SIGTERM, then up to `grace` for the child to exit, then SIGKILL. With a
  // process group, members that outlive the child within `grace` are killed
  // too; a child that has exited already still has its group stopped this way.
  net::awaitable<StopOutcome> stop(std::chrono::steady_clock::duration grace = std::chrono::seconds(5));

 private:
  struct Impl;
  explicit ChildProcess(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// ---- conveniences --------------------------------------------------------
struct ProcessResult {
  int exit_code = 0;
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error
};
// Runs a child to its end, collecting both streams whole (read concurrently).
net::awaitable<ProcessResult> run_and_collect(std::vector<std::string> argv, ProcessOptions options = {});

// Called for each line (as read_line() gives them) of either stream as soon as
// it arrives; the lines of one stream keep their order.
using LineHandler = std::function<net::awaitable<void>(OutputStream, std::string)>;
// Runs a child to its end, reading both streams concurrently and handing each
// line to `on_line`. Each stream has at most one call in flight (the next line
// of a stream waits for the call before it); calls for the two streams may
// overlap while they wait. Gives the exit code.
net::awaitable<int> run_forwarding_lines(std::vector<std::string> argv, ProcessOptions options,
                                         LineHandler on_line);
// Reads both streams of a started child concurrently until both end, handing
// each line to `on_line` as above. Does not wait for the exit.
net::awaitable<void> forward_lines(ChildProcess& child, LineHandler on_line);

// Called with the lines that one read of a stream brought (read_lines()); the
// batches of one stream keep their order, and the next read of a stream waits
// for the call before it.
using BatchHandler = std::function<net::awaitable<void>(OutputStream, std::vector<std::string>)>;
// Reads both streams of a started child concurrently until both end, handing
// each batch of lines to `on_batch`. Does not wait for the exit.
net::awaitable<void> forward_line_batches(ChildProcess& child, BatchHandler on_batch);

// Exit status from waitpid() as a signed exit code (-N for signal N).
int exit_code_from_wait_status(int status);

}  // namespace vintrel
