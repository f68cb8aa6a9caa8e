// ProjectManager: the one object through which everything about projects goes.
// Start-up creates it once; every route and command-channel connection uses it.
#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "providers/ai_provider.hpp"
#include "runner/run_feed.hpp"
#include "runner/run_log.hpp"
#include "runner/run_terminal.hpp"
#include "generation/source_context.hpp"
#include "base/vocabulary.hpp"
#include "files/containment.hpp"
#include "projects/project_names.hpp"

namespace vintrel {

class ChildProcess;     // a running child process (process/child_process.hpp)
struct PendingRequest;  // a generation's model request in flight (workspace/generation_operation.cpp)

// How a generation ended.
enum class GenerationOutcome {
  finished,   // files written and requirements installed
  ai_error,   // the model's reply was an error or unusable ("❌ AI Error: ...")
  refused,    // the project or the month is at its budget; nothing was asked
  too_large,  // main.py alone does not fit the provider's context limit; nothing was asked
  cancelled,  // abandoned by a cancel; nothing was written
  failed,     // left by a failure (the channel reports it)
};

// How a client takes a run (see run_project_script).
struct RunOptions {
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

class ProjectManager {
 public:
  ProjectManager(std::filesystem::path projects_root, std::string system_python);
  ProjectManager(const ProjectManager&) = delete;
  ProjectManager& operator=(const ProjectManager&) = delete;
  ~ProjectManager();

  std::filesystem::path root;  // the projects root, absolute
  std::string system_python;   // the interpreter that makes virtual environments
  AIProvider ai;  // the active model provider; built (first reload) with the manager
  std::map<std::string, RunLog> last_run_logs;                            // project -> last run's output
  std::map<std::string, std::shared_ptr<ChildProcess>> active_processes;  // project -> running program
  // project -> the live audience of the run whose program is in
  // active_processes; set and removed together with that entry.
  std::map<std::string, std::shared_ptr<RunFeed>> run_feeds;
  // project -> the terminal of its latest run that had one (kept after the
  // run, with the output as printed, until the next run of the project).
  std::map<std::string, std::shared_ptr<RunTerminal>> run_terminals;

  // ---- shared helpers (synchronous; they send nothing to a client) ----
  // The project folder of a name: throws AccessDenied when the name breaks
  // the project-name rule, or when what is at its place leads out of the
  // projects root (a link out, a dangling link). Every surface that touches a
  // project resolves it through this first.
  std::filesystem::path _get_project_path(const json& name) const;
  // The name rule alone, no look at the disk (delete works through the open
  // root and never follows the link it removes).
  std::filesystem::path _project_path_by_name(const json& name) const;
  void _copy_default_icon(const std::filesystem::path& project_path) const;
  double _update_metadata(const json& project_name, double cost = 0.0);
  void _write_log_file(const json& project_name, const std::string& message);
  // Appends entries already formatted by log_entry() (and to_text_mode()) to
  // the project log in one write: a run's output lines are gathered this way,
  // a pipe's worth at a time, instead of one append per line.
  void _write_log_entries(const json& project_name, std::string_view entries);
  void _write_chat_log(const json& project_name, const std::string& role, const std::string& content);
  void _write_prompt_history(const json& project_name, const std::string& prompt);
  void _append_to_context(const std::filesystem::path& project_path, const std::string& prompt,
                          const std::vector<std::string>& changed_files);
  // Progress function that sends a message through `log_callback`, then
  // appends it to the project log of `project_name`.
  LogFn composite_log(const json& project_name, LogFn log_callback);

  // ---- long operations; each reports through its progress function ----
  // Names arrive as the JSON value the client sent: a value that is not text
  // breaks the project-name rule and is refused with "Access denied".
  // `starter` names a starting point (workspace/skeleton.hpp); empty or "blank"
  // gives the blank skeleton.
  net::awaitable<bool> create_skeleton_project(json name, LogFn log_callback, std::string starter = {});
  // Makes the project's environment when it has none and installs its
  // requirements (an imported project). Gives false when the project or its
  // environment is missing afterwards.
  net::awaitable<bool> prepare_environment(json name, LogFn log_callback);
  // `outcome`, when given, receives how the generation ended; `kind` names it
  // in the history and on the spending ledger ("generate", or "fix" for the
  // fix loop).
  // With `sources.include`, the project's current files go along after the
  // written context (see generation/source_context.hpp), within the provider's
  // context limit; without it the context is the written one alone.
  net::awaitable<void> create_or_update_project(std::string prompt, json context, json project_name,
                                                LogFn log_callback, GenerationOutcome* outcome = nullptr,
                                                std::string kind = "generate", SourceOptions sources = {});
  // Abandons the running generations of a project (their requests are dropped
  // and nothing is written); each of them still ends normally.
  net::awaitable<void> cancel_generation(json project_name, LogFn log_callback);
  // Puts a project's files back as they were at history entry `id` and brings
  // the environment in line when requirements.txt changed. Gives the new
  // entry's id through `new_entry` when given.
  net::awaitable<void> restore_project(json project_name, std::string id, LogFn log_callback,
                                       std::string* new_entry = nullptr);
  // The fix loop: run the program (empty standard input, `time_limit` seconds
  // after which a program still running counts as working), and while it
  // fails, ask the model for a fix and run again; at most `attempts` fixes.
  net::awaitable<void> fix_project(json project_name, int attempts, double time_limit, LogFn log_callback);
  net::awaitable<void> run_project_script(json project_name, LogFn log_callback);
  // As above; with OutputGrouping::joined the client gets the program's output
  // lines that were read together in one message, joined by "\n" (progress
  // lines stay messages of their own). The project log and the run log are
  // the same either way.
  net::awaitable<void> run_project_script(json project_name, OutputGrouping grouping, LogFn log_callback);
  // As above, with the options of RunOptions (a terminal among them).
  net::awaitable<void> run_project_script(json project_name, RunOptions options, LogFn log_callback);
  net::awaitable<void> stop_project_script(json project_name, LogFn log_callback);
  // Attaches a client to the running program of a project, read-only: it gets
  // the run log so far (one message per line, after a notice of the lines let
  // go), then the run's live messages, then `on_end` once the run is over.
  // Gives nullptr, and sends nothing, when the project has no running program.
  // Never starts anything; the name is only looked up.
  // `grouping` as for run_project_script, for the replay and the live lines.
  // With `terminal`, a run that has a terminal is replayed and followed as
  // printed (its kept copy first), and `terminal_out` receives the terminal
  // so the client can type into it; `viewer` names the client's connection.
  net::awaitable<std::shared_ptr<RunFeed::Attachment>> attach_to_run(
      json project_name, OutputGrouping grouping, LogFn log_callback, RunFeed::EndFn on_end, bool terminal = false,
      std::uint64_t viewer = 0, std::shared_ptr<RunTerminal>* terminal_out = nullptr);
  net::awaitable<void> build_executable(json project_name, LogFn log_callback);

  // Stops every program still running (used when the server shuts down).
  // `grace`: how long each program has to end after the request to stop.
  net::awaitable<void> stop_all_processes(std::chrono::steady_clock::duration grace = std::chrono::seconds(5));

  // Projects with a model request still waiting, ordered by name: a page
  // loaded meanwhile learns from this that it can offer a cancel.
  std::vector<std::string> generating_projects() const;
  // Projects whose fix loop is running, ordered by name.
  std::vector<std::string> fix_loop_projects() const;
  // Projects whose program has exited normally while processes it started
  // in its process group still run (a viewer, a server it opened), ordered
  // by name. A normal exit ends none of them; Stop and shutdown do.
  std::vector<std::string> background_projects() const;

 private:
  // Every project program started and not yet released, also those whose
  // table entry another run of the same project has replaced, so that
  // stop_all_processes reaches them all.
  void _track_program(const std::shared_ptr<ChildProcess>& child);
  // Removes a project's entries from active_processes and run_feeds.
  void _forget_run(const std::string& name);
  std::vector<std::weak_ptr<ChildProcess>> started_programs_;
  // Programs that have exited with members of their process group still
  // running, by project name: kept (and so tracked) until Stop or shutdown
  // ends those, or they end by themselves.
  std::map<std::string, std::vector<std::shared_ptr<ChildProcess>>> lingering_;
  void _prune_lingering();
  // Model requests of running generations, by project name (for cancel).
  std::map<std::string, std::vector<std::weak_ptr<PendingRequest>>> pending_requests_;
  // Running fix loops, by project name (a count: two connections may each run one).
  std::map<std::string, int> fix_loops_;
};

}  // namespace vintrel
