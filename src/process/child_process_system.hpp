// What ChildProcess asks of the operating system. child_process.cpp holds the
// logic of a child once (waiting, stopping in steps, reading and writing its
// pipes); posix/child_process.cpp and win/child_process.cpp hold only the
// system calls behind the functions declared here: starting a child, its
// pipes as Asio streams, watching for and collecting its exit, and ending it
// (signals to a process group on POSIX; Ctrl+Break, window closes and a job
// object on Windows). Only those three files include this header.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "process/child_process.hpp"
#include "process/pipe_lines.hpp"

namespace vintrel::process_system {

// One end of a pipe to a child, as the event loop reads and writes it.
#ifdef _WIN32
using PipeStream = net::windows::stream_handle;
#else
using PipeStream = net::posix::stream_descriptor;
#endif

// One output pipe of a child with its line buffer; fill() is the system's
// read (see child_output::LineBuffer).
struct OutputPipe : child_output::LineBuffer {
  using LineBuffer::LineBuffer;
  virtual ~OutputPipe() = default;
  virtual net::awaitable<void> fill() = 0;
};

// The system's own state of one child (its pid file descriptor, or its
// process handle and job); defined by each system.
struct SystemProcess;
struct SystemProcessDeleter {
  void operator()(SystemProcess* p) const;
};

// One child as both sides see it.
struct Child {
  Child(net::any_io_executor ex, bool group) : executor(ex), own_group(group), input(ex) {}

  net::any_io_executor executor;
  int pid = -1;
  bool own_group;
  std::optional<int> code;                  // set once the exit is known
  bool watching = false;                    // an exit watch is armed
  std::vector<net::steady_timer*> waiters;  // woken (cancelled) at the exit
  std::unique_ptr<OutputPipe> out, err;
  PipeStream input;  // the write end of the child's input pipe, when it has one
  bool writing = false;
  std::unique_ptr<SystemProcess, SystemProcessDeleter> system;

  OutputPipe& reader(OutputStream s) { return s == OutputStream::out ? *out : *err; }
  // Records the exit code and wakes every waiter.
  void record_exit(int exit_code);
  // The exit code once the child has exited (collected without blocking).
  std::optional<int> poll();
};

// ---- what each system provides ------------------------------------------

// Starts the child of `argv` (not empty) as `options` say, filling pid,
// out, err, input (with piped_stdin) and system. Throws ProcessStartError.
void spawn(Child& child, std::vector<std::string>& argv, const ProcessOptions& options);

// Collects the exit without blocking: the exit code when the child has
// ended (the caller records it), nullopt while it runs.
std::optional<int> collect_exit(Child& child);

// Arms one wait for the exit; `on_exit` is called once, when the child
// has exited (or with an error when the wait was cancelled). False when no
// wait could be armed.
bool watch_exit(Child& child, std::function<void(boost::system::error_code)> on_exit);
// Called at the end of every armed wait, before anything else.
void exit_watch_ended(Child& child);

// The asking step of a stop: SIGTERM to the child or its group; on Windows,
// WM_CLOSE to its windows and Ctrl+Break to its group (a child without a
// group is ended by force). False when nothing was left to ask.
bool request_exit(Child& child);
// The forced step: SIGKILL to the child or its group; on Windows the job
// (or the child) is terminated. False when nothing was left to end.
bool force_end(Child& child);
// What send_signal(signal) does on this system.
bool send_signal(Child& child, int signal);
// What a terminal's Ctrl+C does (see ChildProcess::interrupt).
bool interrupt(Child& child);
bool interrupt_available();
// Whether what the child started with it (its process group, or on Windows
// its job, the child included) is still running.
bool members_alive(Child& child);

// The ChildProcess handle is going away: a child still running is ended
// (with its group or job); what the system keeps of an ended one is settled.
void let_go(Child& child);

// The category of the error numbers that ProcessStartError carries.
const std::error_category& start_error_category();

}  // namespace vintrel::process_system
