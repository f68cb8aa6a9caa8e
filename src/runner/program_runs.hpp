// ProgramRuns: the runs of the projects' programs and the tables they keep:
// which program of a project is running, its live audience, its terminal and
// its last output. Running and stopping a project's main.py, attaching a
// client to a run, and stopping everything at shutdown all go through here.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/vocabulary.hpp"
#include "projects/project_folders.hpp"
#include "projects/record_writer.hpp"
#include "runner/run_feed.hpp"
#include "runner/run_log.hpp"
#include "runner/run_terminal.hpp"

namespace vintrel {

class ChildProcess;  // a running child process (process/child_process.hpp)

// How a client takes a run.
struct RunOptions {
  // With OutputGrouping::joined the client gets the program's output lines
  // that were read together in one message, joined by "\n" (progress lines
  // stay messages of their own). The project log and the run log are the
  // same either way.
  OutputGrouping grouping = OutputGrouping::per_line;
  // The program's input is a pipe the client can type into, and the client
  // gets the output as printed (runner/run_terminal.hpp) instead of its lines.
  bool terminal = false;
  // The client's connection (typed input it sent is not echoed back to it).
  std::uint64_t viewer = 0;
  // With `terminal`: receives the run's terminal before anything is sent,
  // so input can be routed to this run from then on.
  std::function<void(const std::shared_ptr<RunTerminal>&)> on_terminal;
};

class ProgramRuns {
 public:
  ProgramRuns(const ProjectFolders& folders, RecordWriter& records) : folders_(folders), records_(records) {}
  ProgramRuns(const ProgramRuns&) = delete;
  ProgramRuns& operator=(const ProgramRuns&) = delete;

  std::map<std::string, RunLog> last_run_logs;                            // project -> last run's output
  std::map<std::string, std::shared_ptr<ChildProcess>> active_processes;  // project -> running program
  // project -> the live audience of the run whose program is in
  // active_processes; set and removed together with that entry.
  std::map<std::string, std::shared_ptr<RunFeed>> run_feeds;
  // project -> the terminal of its latest run that had one (kept after the
  // run, with the output as printed, until the next run of the project).
  std::map<std::string, std::shared_ptr<RunTerminal>> run_terminals;

  // Runs the project's main.py with its environment's interpreter, in the
  // project folder, in a process group of its own; the output goes to the
  // client, the project log, the run log and the attached clients.
  net::awaitable<void> run(json project_name, RunOptions options, LogFn log_callback);
  net::awaitable<void> stop(json project_name, LogFn log_callback);
  // Attaches a client to the running program of a project, read-only: it gets
  // the run log so far (one message per line, after a notice of the lines let
  // go), then the run's live messages, then `on_end` once the run is over.
  // Gives nullptr, and sends nothing, when the project has no running program.
  // Never starts anything; the name is only looked up.
  // With `terminal`, a run that has a terminal is replayed and followed as
  // printed (its kept copy first), and `terminal_out` receives the terminal
  // so the client can type into it; `viewer` names the client's connection.
  net::awaitable<std::shared_ptr<RunFeed::Attachment>> attach(json project_name, OutputGrouping grouping,
                                                              LogFn log_callback, RunFeed::EndFn on_end,
                                                              bool terminal, std::uint64_t viewer,
                                                              std::shared_ptr<RunTerminal>* terminal_out);
  // Stops every program still running (used when the server shuts down).
  // `grace`: how long each program has to end after the request to stop.
  net::awaitable<void> stop_all(std::chrono::steady_clock::duration grace);
  // Projects whose program has exited normally while processes it started
  // in its process group still run (a viewer, a server it opened), ordered
  // by name. A normal exit ends none of them; Stop and shutdown do.
  std::vector<std::string> background_projects() const;
  // Every project program started and not yet released, also those whose
  // table entry another run of the same project has replaced, so that
  // stop_all reaches them all. A run made elsewhere (the fix loop's trial
  // runs) is tracked through this too.
  void track(const std::shared_ptr<ChildProcess>& child);

 private:
  // Removes a project's entries from active_processes and run_feeds.
  void forget(const std::string& name);
  void prune_lingering();

  const ProjectFolders& folders_;
  RecordWriter& records_;
  std::vector<std::weak_ptr<ChildProcess>> started_programs_;
  // Programs that have exited with members of their process group still
  // running, by project name: kept (and so tracked) until Stop or shutdown
  // ends those, or they end by themselves.
  std::map<std::string, std::vector<std::shared_ptr<ChildProcess>>> lingering_;
};

}  // namespace vintrel
