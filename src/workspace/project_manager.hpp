// ProjectManager: the one object through which everything about projects goes.
// Start-up creates it once; every route and command-channel connection uses it.
//
// It composes the parts that do the work and owns the state they share:
//   ProjectFolders  the projects root and the name rule (projects/)
//   RecordWriter    the per-project logs, context and cost account (projects/)
//   AIProvider      the active model provider (providers/)
//   ProgramRuns     running programs and their tables (runner/)
//   Generations     generations and their requests in flight (generation/)
//   FixLoops        the fix loop (generation/)
//   ProjectBuilds   executables and the builds under way (builder/)
// and the skeleton, environment and restore operations (workspace/). Each
// part takes only what it needs; the manager's own members only hand on.
#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/vocabulary.hpp"
#include "builder/build_operation.hpp"
#include "generation/fix_loop.hpp"
#include "generation/project_generation.hpp"
#include "generation/source_context.hpp"
#include "projects/project_folders.hpp"
#include "projects/record_writer.hpp"
#include "providers/ai_provider.hpp"
#include "runner/program_runs.hpp"

namespace vintrel {

class ProjectManager {
 public:
  ProjectManager(std::filesystem::path projects_root, std::string system_python);
  ProjectManager(const ProjectManager&) = delete;
  ProjectManager& operator=(const ProjectManager&) = delete;
  ~ProjectManager();

  // The parts, in the order they are made (each refers to those before it).
  ProjectFolders folders;
  std::string system_python;  // the interpreter that makes virtual environments
  RecordWriter records;
  AIProvider ai;  // the active model provider; built (first reload) with the manager
  ProgramRuns runs;
  Generations generations;
  FixLoops fix_loops;
  ProjectBuilds builds;

  // The projects root, absolute.
  const std::filesystem::path& root;
  // The run tables (see ProgramRuns).
  std::map<std::string, RunLog>& last_run_logs;
  std::map<std::string, std::shared_ptr<ChildProcess>>& active_processes;
  std::map<std::string, std::shared_ptr<RunFeed>>& run_feeds;
  std::map<std::string, std::shared_ptr<RunTerminal>>& run_terminals;

  // ---- shared helpers (synchronous; they send nothing to a client) ----
  // See ProjectFolders::of and ProjectFolders::by_name.
  std::filesystem::path _get_project_path(const json& name) const { return folders.of(name); }
  std::filesystem::path _project_path_by_name(const json& name) const { return folders.by_name(name); }
  // See RecordWriter.
  void _copy_default_icon(const std::filesystem::path& project_path) const { records.copy_default_icon(project_path); }
  double _update_metadata(const json& project_name, double cost = 0.0) {
    return records.update_metadata(project_name, cost);
  }
  void _write_log_file(const json& project_name, const std::string& message) {
    records.write_log_file(project_name, message);
  }
  void _write_log_entries(const json& project_name, std::string_view entries) {
    records.write_log_entries(project_name, entries);
  }
  void _write_chat_log(const json& project_name, const std::string& role, const std::string& content) {
    records.write_chat_log(project_name, role, content);
  }
  void _write_prompt_history(const json& project_name, const std::string& prompt) {
    records.write_prompt_history(project_name, prompt);
  }
  void _append_to_context(const std::filesystem::path& project_path, const std::string& prompt,
                          const std::vector<std::string>& changed_files) {
    records.append_to_context(project_path, prompt, changed_files);
  }
  LogFn composite_log(const json& project_name, LogFn log_callback) {
    return records.composite_log(project_name, std::move(log_callback));
  }

  // ---- long operations; each reports through its progress function ----
  // Names arrive as the JSON value the client sent: a value that is not text
  // breaks the project-name rule and is refused with "Access denied".
  // See workspace/skeleton.hpp.
  net::awaitable<bool> create_skeleton_project(json name, LogFn log_callback, std::string starter = {});
  net::awaitable<bool> prepare_environment(json name, LogFn log_callback);
  // See Generations::generate.
  net::awaitable<void> create_or_update_project(std::string prompt, json context, json project_name,
                                                LogFn log_callback, GenerationOutcome* outcome = nullptr,
                                                std::string kind = "generate", SourceOptions sources = {});
  net::awaitable<void> cancel_generation(json project_name, LogFn log_callback);
  // See workspace/restore_operation.hpp.
  net::awaitable<void> restore_project(json project_name, std::string id, LogFn log_callback,
                                       std::string* new_entry = nullptr);
  // See FixLoops::fix.
  net::awaitable<void> fix_project(json project_name, int attempts, double time_limit, LogFn log_callback);
  // See ProgramRuns::run; without options a run's lines go one per message.
  net::awaitable<void> run_project_script(json project_name, LogFn log_callback);
  net::awaitable<void> run_project_script(json project_name, OutputGrouping grouping, LogFn log_callback);
  net::awaitable<void> run_project_script(json project_name, RunOptions options, LogFn log_callback);
  net::awaitable<void> stop_project_script(json project_name, LogFn log_callback);
  // See ProgramRuns::attach.
  net::awaitable<std::shared_ptr<RunFeed::Attachment>> attach_to_run(
      json project_name, OutputGrouping grouping, LogFn log_callback, RunFeed::EndFn on_end, bool terminal = false,
      std::uint64_t viewer = 0, std::shared_ptr<RunTerminal>* terminal_out = nullptr);
  net::awaitable<void> build_executable(json project_name, LogFn log_callback);
  // Stops every program still running (used when the server shuts down).
  net::awaitable<void> stop_all_processes(std::chrono::steady_clock::duration grace = std::chrono::seconds(5));

  // Projects with a model request still waiting, ordered by name: a page
  // loaded meanwhile learns from this that it can offer a cancel.
  std::vector<std::string> generating_projects() const { return generations.generating_projects(); }
  // Projects whose fix loop is running, ordered by name.
  std::vector<std::string> fix_loop_projects() const { return fix_loops.projects(); }
  // Projects whose program has exited while processes it started still run.
  std::vector<std::string> background_projects() const { return runs.background_projects(); }
};

// Stops the project's program (and what that left running), cancels its
// generations waiting for a reply (nothing of them is written) and stops its
// builds, and waits for the builds to end: a running executable or a loaded
// module cannot be deleted on Windows, and a build would go on writing into
// the folder. Gives false when a build has not ended within `wait`.
net::awaitable<bool> stop_project_work(ProjectManager& manager, std::string name,
                                       std::chrono::steady_clock::duration wait = std::chrono::seconds(30));

}  // namespace vintrel
